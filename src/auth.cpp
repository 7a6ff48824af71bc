/*
 * Answers sign-in and access calls with fixed refusals, reading neither the app state nor the
 * request. The owner check throws a 403 error, while the authorisation layer and the remote
 * boundary hand back finished 401 and 503 responses. The sign-in handlers share one body, stamped
 * out by a macro.
 */
#include "auth.hpp"

#include "app.hpp"
#include "core/unavailable.hpp"

namespace auth {

Security Security::create(std::optional<std::string> public_origin, std::string owner_id) {
  Security security;
  security.origin_ = std::move(public_origin);
  security.owner_id_ = std::move(owner_id);
  return security;
}

void admin(App&, const core::http::Request&) {
  throw core::ApiError("Use the home Mac\u2019s Library menu to manage access.", 403);
}

boost::asio::awaitable<std::optional<core::http::Response>> authorize(std::shared_ptr<App>,
                                                                     core::http::Request&) {
  // The refusal is returned, not thrown: a filled optional is the response to send, whereas an
  // empty one would let the request go on.
  co_return core::http::json_text(core::ApiError("Sign in to your library.", 401).body(), 401);
}

// The co_return is never reached, but it makes each handler a coroutine. Without it the body would
// be a plain function that throws at the call; with it the error surfaces when the awaitable is
// awaited.
#define VORLIN_UNBUILT(name)                                   \
  Handler name(std::shared_ptr<App>, core::http::Request&) {   \
    throw core::unavailable("Sign-in");                        \
    co_return core::http::Response{};                          \
  }
VORLIN_UNBUILT(login)
VORLIN_UNBUILT(logout)
VORLIN_UNBUILT(mode)
VORLIN_UNBUILT(list_devices)
VORLIN_UNBUILT(revoke)
VORLIN_UNBUILT(configure)
VORLIN_UNBUILT(enrollment)
VORLIN_UNBUILT(invitation)
VORLIN_UNBUILT(pending)
VORLIN_UNBUILT(approve)
VORLIN_UNBUILT(poll)
VORLIN_UNBUILT(native_register)
VORLIN_UNBUILT(native_start)
VORLIN_UNBUILT(native_finish)
VORLIN_UNBUILT(register_start)
VORLIN_UNBUILT(register_finish)
VORLIN_UNBUILT(authenticate_start)
VORLIN_UNBUILT(authenticate_finish)
#undef VORLIN_UNBUILT

}  // namespace auth

namespace auth {

core::http::Service remote_boundary(std::shared_ptr<App>,
                                    std::shared_ptr<const core::http::Router>) {
  return [](core::http::Request&) -> boost::asio::awaitable<core::http::Response> {
    co_return core::http::empty(503);
  };
}

}  // namespace auth

namespace auth {

std::shared_ptr<core::http::BodySource> guard_stream(std::shared_ptr<App>,
                                                     const core::http::Request&,
                                                     std::shared_ptr<core::http::BodySource> inner) {
  return inner;
}

}  // namespace auth
