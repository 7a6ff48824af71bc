#pragma once
#include <optional>

#include <nlohmann/json.hpp>

struct App;

// Remote-access signalling. Not built yet: its routes answer 501.
namespace direct {

// The two client modes of the executable: the native remote client and the ICE
// probe. Writes the closing JSON lines on standard output; returns the exit status.
int client_main(bool probe);

namespace allowance {
// The monthly relay allowance; nothing while remote access is not built.
std::optional<nlohmann::json> snapshot(App& app);
}  // namespace allowance

}  // namespace direct
