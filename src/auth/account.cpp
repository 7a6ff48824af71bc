/*
 * Both account handlers end in the same unavailable error, whatever the request holds.
 */
#include "app/app.hpp"
#include "auth/handlers.hpp"
#include "core/unavailable.hpp"

namespace account {

Handler enrollment(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Account enrollment");
  // Keeps the function a coroutine, so the throw above reaches the awaiter.
  co_return core::http::Response{};
}

Handler approve_device(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Account enrollment");
  co_return core::http::Response{};
}

}  // namespace account
