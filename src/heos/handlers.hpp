#pragma once
#include <memory>

#include "app/handler.hpp"
#include "core/http/message.hpp"

// The speaker routes: discovery, play queues, status and control.
namespace heos {

Handler discover(std::shared_ptr<App> app, core::http::Request& request);
Handler play(std::shared_ptr<App> app, core::http::Request& request);
Handler control(std::shared_ptr<App> app, core::http::Request& request);
Handler status(std::shared_ptr<App> app, core::http::Request& request);
Handler cast_stream(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace heos
