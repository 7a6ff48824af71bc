/*
 * Parses the request body as JSON, applies the admin check, then throws the unavailable error
 * instead of giving a response.
 */
#include "app/app.hpp"
#include "auth/auth.hpp"
#include "core/http/extract.hpp"
#include "core/unavailable.hpp"
#include "transport/handlers.hpp"

namespace transport {

Reply configure(std::shared_ptr<App> app, core::http::Request& request) {
  core::http::json_body(request);
  auth::admin(*app, request);
  throw core::unavailable("The integrated relay");
  // Not reached, but a co_return is what makes this function a coroutine.
  co_return core::http::Response{};
}

}  // namespace transport
