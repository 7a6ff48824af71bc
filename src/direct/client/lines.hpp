#pragma once
#include <string>
#include <string_view>

#include "direct/direct.hpp"
#include "direct/signal/lines.hpp"

// The host line protocol of the client modes: the saved approval, read over the
// line transport of direct/signal/lines.hpp.
namespace direct {

// The saved approval, the host application's first line.
struct Bootstrap {
  Access access;
  std::string pin;
  bool relay_only = false;
};

// Reads a saved approval by the strict record rules; throws Error.
Bootstrap read_bootstrap(std::string_view line);

}  // namespace direct
