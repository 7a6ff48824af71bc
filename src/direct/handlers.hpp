#pragma once
#include <memory>

#include "app/handler.hpp"
#include "core/http/message.hpp"

namespace direct {

Reply access(std::shared_ptr<App> app, core::http::Request& request);
Reply configure(std::shared_ptr<App> app, core::http::Request& request);

namespace allowance {
Reply configure(std::shared_ptr<App> app, core::http::Request& request);
}  // namespace allowance

namespace diagnostics {
Reply report(std::shared_ptr<App> app, core::http::Request& request);
}  // namespace diagnostics

}  // namespace direct

// Account enrollment: it signs with the home identity and issues grants, so it
// lives where access control, the identity and grants can all be reached.
namespace account {
Reply enrollment(std::shared_ptr<App> app, core::http::Request& request);
Reply approve_device(std::shared_ptr<App> app, core::http::Request& request);
}  // namespace account
