#pragma once
#include <memory>

#include "app/handler.hpp"
#include "core/http/message.hpp"

// The integrated relay. Not built yet: its settings call answers 501.
namespace transport {
Reply configure(std::shared_ptr<App> app, core::http::Request& request);
}  // namespace transport
