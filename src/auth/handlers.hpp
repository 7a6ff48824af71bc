#pragma once
#include <memory>
#include <optional>
#include <string>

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
// The home fingerprint for the pairing link when no relay certificate is set;
// it lives above access control, so the route table passes it in.
using HomeFingerprint = std::optional<std::string> (*)(App& app);
Handler invitation(std::shared_ptr<App> app, core::http::Request& request,
                   HomeFingerprint home_fingerprint);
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
