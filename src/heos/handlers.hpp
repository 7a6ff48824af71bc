#pragma once
#include <memory>

#include "app/handler.hpp"
#include "core/http/message.hpp"

// The speaker routes: discovery, play queues, status and control.
namespace heos {

Reply discover(std::shared_ptr<App> app, core::http::Request& request);
Reply play(std::shared_ptr<App> app, core::http::Request& request);
Reply control(std::shared_ptr<App> app, core::http::Request& request);
Reply status(std::shared_ptr<App> app, core::http::Request& request);
Reply cast_stream(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace heos
