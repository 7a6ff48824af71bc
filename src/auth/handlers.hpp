#pragma once
#include <memory>

#include "app/handler.hpp"
#include "core/http/message.hpp"

namespace auth {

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

namespace account {
Handler enrollment(std::shared_ptr<App> app, core::http::Request& request);
Handler approve_device(std::shared_ptr<App> app, core::http::Request& request);
}  // namespace account
