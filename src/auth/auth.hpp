#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "auth/audit_store.hpp"
#include "auth/device_store.hpp"
#include "auth/state.hpp"
#include "core/error.hpp"
#include "core/http/message.hpp"
#include "core/http/server.hpp"

struct App;

namespace core::http {
class Router;
}

namespace auth {

// Checks and normalises a public origin: HTTPS, a DNS host, no credentials, path,
// query or fragment. Returns the origin text (scheme, host, non-default port, no
// trailing slash); throws std::invalid_argument with the user-facing message.
std::string validate_origin(std::string_view origin);

// Creates a session (no device: a library-password session) after purging dead
// ones and evicting the earliest-created at 128; answers 200 with its cookie.
core::http::Response new_session(App& app, std::optional<std::string> device);

// Whether the header "x-vorlin-local-key" is visible ASCII and matches the
// configured admin key.
bool holds_admin_key(App& app, const core::http::Request& request);
// The owner check: the 403 of the owner calls unless the request holds the admin
// key. Owner calls run it once their path and body have been read.
void admin(App& app, const core::http::Request& request);
// The browser-origin check of the passkey, computer and pairing calls.
void check_origin(const App& app, const core::http::Request& request);
// The common 403 of the sign-in calls.
core::ApiError denied(std::string_view message);
// The shared sign-in limit: 30 counted attempts in 60 s, password logins included.
void throttle(App& app);

// The device list of the signed-in devices call: passkeys and computers, newest
// first, each with its granted areas. Blocking: locks App::db.
nlohmann::json device_list(App& app);

// The ECDSA P-256 check of a computer's hex signature over `message` by its hex
// DER public key; 403 with the refusal's text, 500 when the library fails.
void verify_native(std::string_view public_key, std::string_view message,
                   std::string_view signature);

// The authorisation layer of the signed-in routes: nothing to go on (the
// accepted session's key is left in request.session_key), or the refusal. `app`
// outlives the awaited call.
boost::asio::awaitable<std::optional<core::http::Response>> authorize(App& app,
                                                                      core::http::Request& request);

// The remote boundary in front of the router on the private remote backend:
// checks Host, X-Forwarded-Proto and Origin, strips the admin header and marks
// the request remote, so that the router refuses its home-only routes.
core::http::Service remote_boundary(std::shared_ptr<App> app,
                                    std::shared_ptr<const core::http::Router> router);

// The response guard: wraps a streamed body so that the session (and, for an
// archive area, the device's grant) is checked again before every chunk; the
// body ends with an error once a check fails.
std::shared_ptr<core::http::BodySource> guard_stream(std::shared_ptr<App> app,
                                                     const core::http::Request& request,
                                                     std::shared_ptr<core::http::BodySource> inner);

// Applies the guard to a successful answer of a guarded route; a whole body
// becomes one guarded chunk so that no answer of such a route bypasses the
// guard. Other answers pass unchanged.
void guard_response(std::shared_ptr<App> app, const core::http::Request& request,
                    core::http::Response& response);

}  // namespace auth
