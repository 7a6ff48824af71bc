// The owner check, the browser-origin check and the remote boundary.
#include "auth/auth.hpp"
#include "auth/handlers.hpp"

#include <boost/url/parse.hpp>

#include "app/app.hpp"
#include "core/http/router.hpp"
#include "core/secrets.hpp"

namespace auth {
namespace {

constexpr std::string_view kAdminHeader = "x-vorlin-local-key";

}  // namespace

bool holds_admin_key(App& app, const core::http::Request& request) {
  const std::string_view presented = request.visible_header(kAdminHeader).value_or("");
  return app.config.with(
      [presented](const Config& config) { return core::matches(presented, config.local_key); });
}

void admin(App& app, const core::http::Request& request) {
  if (!holds_admin_key(app, request)) {
    throw core::ApiError("Use the home Mac\u2019s Library menu to manage access.", 403);
  }
}

void check_origin(const App& app, const core::http::Request& request) {
  const auto presented = request.visible_header("origin");
  const auto& configured = app.security.origin();
  const bool accepted = configured ? presented && *presented == *configured : !presented;
  if (!accepted) {
    throw core::ApiError("Open your configured HTTPS Tamorix address to use passkeys.", 403);
  }
}

core::ApiError denied(std::string_view message) {
  return core::ApiError(std::string(message), 403);
}

core::http::Service remote_boundary(std::shared_ptr<App> app,
                                    std::shared_ptr<const core::http::Router> router) {
  // The origin is fixed for the life of the process. Its normal form carries the
  // port only when it is not the default, so its authority is the expected Host.
  std::optional<std::string> expected_host;
  if (const auto& origin = app->security.origin()) {
    if (auto url = boost::urls::parse_absolute_uri(*origin); url && url->has_authority()) {
      const auto authority = url->encoded_authority();
      expected_host = std::string(authority.data(), authority.size());
    }
  }
  return [app, router, expected_host](
             core::http::Request& request) -> boost::asio::awaitable<core::http::Response> {
    const auto& origin = app->security.origin();
    if (!origin || !expected_host) co_return core::http::empty(503);

    const auto host = request.visible_header("host");
    if (!host || *host != *expected_host) co_return core::http::empty(403);
    const auto protocol = request.visible_header("x-forwarded-proto");
    if (!protocol || *protocol != "https") co_return core::http::empty(403);
    if (const auto presented = request.visible_header("origin");
        presented && *presented != *origin) {
      co_return core::http::empty(403);
    }
    // The home-only routes are refused by the router, which reads their reach
    // in the route table once the request is marked remote.
    request.headers.erase(boost::beast::string_view(kAdminHeader.data(), kAdminHeader.size()));
    request.remote = true;
    core::http::Response response = co_await router->handle(request);
    co_return response;
  };
}

}  // namespace auth
