#pragma once
// The one way tests build an in-process App: over a state directory with a fresh
// database (the schema in start-up order), as start-up builds it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "core/http/router.hpp"

namespace test {

// Creates `state` when missing. `origin` is the public origin sign-in checks
// against; the speakers are off.
std::shared_ptr<App> make_app(const std::filesystem::path& state, Config config = Config::fresh(),
                              std::optional<std::string> origin = std::nullopt);

// A router with one route: GET `path` answers `file`, ranges included.
std::shared_ptr<core::http::Router> file_router(const std::string& path,
                                                const std::filesystem::path& file);

}  // namespace test
