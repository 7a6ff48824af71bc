#include "direct/direct.hpp"
#include "direct/handlers.hpp"

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "core/http/extract.hpp"
#include "core/unavailable.hpp"

namespace direct {

Handler access(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Remote access");
  co_return core::http::Response{};
}

// Like every owner call, the stand-ins read their body before the owner check.
Handler configure(std::shared_ptr<App> app, core::http::Request& request) {
  core::http::json_body(request);
  auth::admin(*app, request);
  throw core::unavailable("Remote access");
  co_return core::http::Response{};
}

}  // namespace direct
