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

// Bytes 0x20 to 0x7E and tab: what a header value may hold to be read at all.
bool visible_ascii(std::string_view text) {
  for (unsigned char byte : text) {
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

std::optional<std::string_view> visible_header(const core::http::Request& request,
                                               std::string_view name) {
  auto value = request.header(name);
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return value;
}

// The login, the music and movie folder calls and every owner call are home-only.
bool home_only(std::string_view path) {
  return path == "/api/login" || path == "/api/roots" || path == "/api/video/roots" ||
         path.starts_with("/api/admin/");
}

}  // namespace

void admin(App& app, const core::http::Request& request) {
  const std::string_view presented = visible_header(request, kAdminHeader).value_or("");
  const bool owner = app.config.with(
      [presented](const Config& config) { return core::matches(presented, config.local_key); });
  if (!owner) throw core::ApiError("Use the home Mac\u2019s Library menu to manage access.", 403);
}

void check_origin(const App& app, const core::http::Request& request) {
  const auto presented = visible_header(request, "origin");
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

    const auto host = visible_header(request, "host");
    if (!host || *host != *expected_host) co_return core::http::empty(403);
    const auto protocol = visible_header(request, "x-forwarded-proto");
    if (!protocol || *protocol != "https") co_return core::http::empty(403);
    if (const auto presented = visible_header(request, "origin");
        presented && *presented != *origin) {
      co_return core::http::empty(403);
    }
    // The raw path, exactly as the router matches it: an escaped spelling of a
    // refused path matches no route either.
    if (home_only(request.path)) co_return core::http::empty(403);

    request.headers.erase(boost::beast::string_view(kAdminHeader.data(), kAdminHeader.size()));
    request.remote = true;
    core::http::Response response = co_await router->handle(request);
    co_return response;
  };
}

}  // namespace auth
