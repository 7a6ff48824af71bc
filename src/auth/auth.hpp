#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/http/message.hpp"

struct App;

namespace auth {

using Clock = std::chrono::steady_clock;

// One login session, keyed in App::sessions by the SHA-256 hex of its token.
struct Session {
  std::optional<std::string> device;  // none for a library-password login
  Clock::time_point expires;
  Clock::time_point last_seen;
  Clock::time_point created;  // only used to choose the session to evict

  // Neither expired nor idle for 1800 s or more at `now`.
  bool alive(Clock::time_point now) const;
};

// One in-memory sign-in challenge, stored under the digest of a one-use token.
struct Ceremony {
  struct Native {  // a paired computer's signature sign-in
    std::string device;
    std::string nonce;
    Clock::time_point expires;
  };
  struct Register {  // passkey registration; `state` is the WebAuthn state, serialised
    std::string label;
    std::string state;
    Clock::time_point expires;
  };
  struct Authenticate {  // passkey sign-in; `state` as above
    std::string state;
    Clock::time_point expires;
  };
  std::variant<Native, Register, Authenticate> step;

  Clock::time_point expires() const;
};

// The WebAuthn relying party; defined by the passkey calls.
struct RelyingParty;

// The sign-in state held for the life of the process: the public origin captured
// at start-up, the owner handle and the in-memory stores of short-lived secrets.
class Security {
 public:
  // Throws std::invalid_argument with the user-facing text for an unusable origin.
  static Security create(std::optional<std::string> public_origin, std::string owner_id);

  // "https://host" plus ":port" when the port is not 443; none when local-only.
  const std::optional<std::string>& origin() const { return origin_; }
  const std::string& owner_id() const { return owner_id_; }
  const std::shared_ptr<const RelyingParty>& webauthn() const { return webauthn_; }

  // Stores a ceremony and returns its fresh token; 429 at 128 live ceremonies.
  std::string insert(Ceremony ceremony);
  // Removes and returns the ceremony of the token; 400 when unknown, used or expired.
  Ceremony take(std::string_view token);

  // Enrollment codes: digest of the code to its expiry.
  core::Guarded<std::map<std::string, Clock::time_point>>& codes() { return stores_->codes; }

 private:
  struct Stores {
    core::Guarded<std::map<std::string, Ceremony>> ceremonies;
    core::Guarded<std::map<std::string, Clock::time_point>> codes;
  };

  std::shared_ptr<const RelyingParty> webauthn_;
  std::optional<std::string> origin_;
  std::string owner_id_;
  std::unique_ptr<Stores> stores_ = std::make_unique<Stores>();
};

// Checks and normalises a public origin: HTTPS, a DNS host, no credentials, path,
// query or fragment. Returns the origin text (scheme, host, non-default port, no
// trailing slash); throws std::invalid_argument with the user-facing message.
std::string validate_origin(std::string_view origin);

// Creates a session (no device: a library-password session) after purging dead
// ones and evicting the earliest-created at 128; answers 200 with its cookie.
core::http::Response new_session(App& app, std::optional<std::string> device);

// The owner check: the header "x-vorlin-local-key" must match the configured admin key.
void admin(App& app, const core::http::Request& request);
// The browser-origin check of the passkey, computer and pairing calls.
void check_origin(const App& app, const core::http::Request& request);
// The common 403 of the sign-in calls.
core::ApiError denied(std::string_view message);
// The shared sign-in limit: 30 counted attempts in 60 s, password logins included.
void throttle(App& app);
// Appends a row to the security log and keeps the newest 1000. Never fails; it
// runs SQL, so call it on the blocking pool and without holding App::db.
void audit(App& app, std::string_view event, std::string_view device);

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

#include "core/http/server.hpp"

namespace core::http {
class Router;
}

namespace auth {

// The remote boundary in front of the router on the private remote backend:
// checks Host and X-Forwarded-Proto, refuses the home-only paths, strips the
// admin header and marks the request remote.
core::http::Service remote_boundary(std::shared_ptr<App> app,
                                    std::shared_ptr<const core::http::Router> router);

// The response guard: wraps a streamed body so that the session (and, for an
// archive area, the device's grant) is checked again before every chunk; the
// body ends with an error once a check fails.
std::shared_ptr<core::http::BodySource> guard_stream(std::shared_ptr<App> app,
                                                     const core::http::Request& request,
                                                     std::shared_ptr<core::http::BodySource> inner);

// Applies the guard to a successful answer under /api/stream/, /api/video/ or
// /api/archive/; a whole body becomes one guarded chunk so that no answer of
// those paths bypasses the guard. Other answers pass unchanged.
void guard_response(std::shared_ptr<App> app, const core::http::Request& request,
                    core::http::Response& response);

}  // namespace auth
