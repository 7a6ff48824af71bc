#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/http.hpp"

struct App;

namespace auth {

// One login session, keyed in App::sessions by the SHA-256 hex of its token.
struct Session {
  std::optional<std::string> device;  // none for a library-password login
  std::chrono::steady_clock::time_point expires;
  std::chrono::steady_clock::time_point last_seen;
  std::chrono::steady_clock::time_point created;
};

// The sign-in state: the configured public origin, the owner handle and the
// in-memory ceremonies. The WebAuthn relying party arrives with passkeys.
class Security {
 public:
  // Throws on an origin that cannot be used.
  static Security create(std::optional<std::string> public_origin, std::string owner_id);

  const std::optional<std::string>& origin() const { return origin_; }
  const std::string& owner_id() const { return owner_id_; }

 private:
  std::optional<std::string> origin_;
  std::string owner_id_;
};

// Checks and normalises a public origin: HTTPS, a DNS host, no credentials, path,
// query or fragment. Returns the origin text (scheme, host, non-default port, no
// trailing slash); throws std::invalid_argument with the user-facing message.
std::string validate_origin(std::string_view origin);

// The owner check: the header "x-vorlin-local-key" must match the configured admin key.
void admin(App& app, const core::http::Request& request);

// The authorisation layer of the signed-in routes: nothing to go on, or the refusal.
boost::asio::awaitable<std::optional<core::http::Response>> authorize(std::shared_ptr<App> app,
                                                                     core::http::Request& request);

using Handler = boost::asio::awaitable<core::http::Response>;
Handler login(std::shared_ptr<App> app, core::http::Request& request);
Handler logout(std::shared_ptr<App> app, core::http::Request& request);
Handler mode(std::shared_ptr<App> app, core::http::Request& request);
Handler list_devices(std::shared_ptr<App> app, core::http::Request& request);
Handler revoke(std::shared_ptr<App> app, core::http::Request& request);
Handler configure(std::shared_ptr<App> app, core::http::Request& request);
Handler enrollment(std::shared_ptr<App> app, core::http::Request& request);
Handler invitation(std::shared_ptr<App> app, core::http::Request& request);
Handler pending(std::shared_ptr<App> app, core::http::Request& request);
Handler approve(std::shared_ptr<App> app, core::http::Request& request);
Handler poll(std::shared_ptr<App> app, core::http::Request& request);
Handler native_register(std::shared_ptr<App> app, core::http::Request& request);
Handler native_start(std::shared_ptr<App> app, core::http::Request& request);
Handler native_finish(std::shared_ptr<App> app, core::http::Request& request);
Handler register_start(std::shared_ptr<App> app, core::http::Request& request);
Handler register_finish(std::shared_ptr<App> app, core::http::Request& request);
Handler authenticate_start(std::shared_ptr<App> app, core::http::Request& request);
Handler authenticate_finish(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace auth

#include "core/server.hpp"

namespace core::http {
class Router;
}

namespace auth {

// The remote boundary in front of the router on the private remote backend:
// checks Host and X-Forwarded-Proto, refuses the home-only paths, strips the
// admin header and marks the request remote.
core::http::Service remote_boundary(std::shared_ptr<App> app,
                                    std::shared_ptr<const core::http::Router> router);

}  // namespace auth

namespace auth {

// The response guard: wraps a streamed answer under /api/stream/, /api/video/ or
// /api/archive/ so that the session (and, for the archive areas, the device's
// grant) is checked again before every chunk; the body ends once it fails.
// Applied by the router to every streamed answer of those paths.
std::shared_ptr<core::http::BodySource> guard_stream(std::shared_ptr<App> app,
                                                     const core::http::Request& request,
                                                     std::shared_ptr<core::http::BodySource> inner);

}  // namespace auth
