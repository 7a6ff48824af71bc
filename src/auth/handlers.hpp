/*
 * Declares the endpoints through which devices sign in and new ones are linked. The App arrives as
 * a shared pointer by value, so a suspended coroutine still owns it, while the request is a plain
 * reference that has to outlive the reply. A new computer calls native_register, is settled at
 * home through approve and fetches its session with poll; later sign-ins go through native_start
 * and native_finish.
 */
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "app/handler.hpp"
#include "core/http/message.hpp"

namespace auth {

Reply login(std::shared_ptr<App> app, core::http::Request& request);
Reply logout(std::shared_ptr<App> app, core::http::Request& request);
Reply mode(std::shared_ptr<App> app, core::http::Request& request);
Reply list_devices(std::shared_ptr<App> app, core::http::Request& request);
Reply revoke(std::shared_ptr<App> app, core::http::Request& request);
Reply configure(std::shared_ptr<App> app, core::http::Request& request);
Reply enrollment(std::shared_ptr<App> app, core::http::Request& request);
// The home fingerprint for the pairing link when no relay certificate is set;
// it lives above access control, so the route table passes it in.
using HomeFingerprint = std::optional<std::string> (*)(App& app);
Reply invitation(std::shared_ptr<App> app, core::http::Request& request,
                 HomeFingerprint home_fingerprint);
Reply pending(std::shared_ptr<App> app, core::http::Request& request);
Reply approve(std::shared_ptr<App> app, core::http::Request& request);
// Answers for the token that queue_enrollment handed out, not for the request id that approve
// takes.
Reply poll(std::shared_ptr<App> app, core::http::Request& request);
Reply native_register(std::shared_ptr<App> app, core::http::Request& request);
Reply native_start(std::shared_ptr<App> app, core::http::Request& request);
Reply native_finish(std::shared_ptr<App> app, core::http::Request& request);
Reply register_start(std::shared_ptr<App> app, core::http::Request& request);
Reply register_finish(std::shared_ptr<App> app, core::http::Request& request);
Reply authenticate_start(std::shared_ptr<App> app, core::http::Request& request);
Reply authenticate_finish(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace auth
