#pragma once
#include <memory>

#include "app/handler.hpp"
#include "core/http/message.hpp"

namespace direct {

Handler access(std::shared_ptr<App> app, core::http::Request& request);
Handler configure(std::shared_ptr<App> app, core::http::Request& request);

namespace allowance {
Handler configure(std::shared_ptr<App> app, core::http::Request& request);
}  // namespace allowance

namespace diagnostics {
Handler report(std::shared_ptr<App> app, core::http::Request& request);
}  // namespace diagnostics

}  // namespace direct

// Account enrollment: it signs with the home identity and issues grants, so it
// lives where access control, the identity and grants can all be reached.
namespace account {
Handler enrollment(std::shared_ptr<App> app, core::http::Request& request);
Handler approve_device(std::shared_ptr<App> app, core::http::Request& request);
}  // namespace account
