/*
 * Builds the pieces that tests run in process: an App over its own state directory, and a small
 * router that serves one file. Both are handed out as shared pointers, so handlers and tests can
 * hold them together.
 */
#include "support/app.hpp"

#include <fcntl.h>

#include "core/http/file_body.hpp"

#include "auth/auth.hpp"
#include "main/database.hpp"

namespace test {

std::shared_ptr<App> make_app(const std::filesystem::path& state, Config config,
                              std::optional<std::string> origin) {
  // SQLite creates a missing database file but not its folder, so the directory must come first.
  std::filesystem::create_directories(state);
  // The owner id is read here, before config is moved into the App below.
  auto security = auth::Security::create(std::move(origin), config.owner_id);
  auto connection = open_db(state / "library.sqlite");
  return std::make_shared<App>(state, std::move(config), std::move(connection), std::move(security),
                               false);
}

std::shared_ptr<core::http::Router> file_router(const std::string& path,
                                                const std::filesystem::path& file) {
  auto router = std::make_shared<core::http::Router>();
  // The path is captured by value because the handler runs after this function has returned. The
  // file is opened and measured anew for each request.
  router->add(boost::beast::http::verb::get, path, core::http::Policy{},
              [file](core::http::Request& request) -> boost::asio::awaitable<core::http::Response> {
                core::FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
                const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(file));
                co_return core::http::file_response(std::move(descriptor), size,
                                                    request.header("range"),
                                                    "application/octet-stream");
              });
  return router;
}

}  // namespace test
