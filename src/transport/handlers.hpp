#pragma once
#include <memory>

#include "app/handler.hpp"
#include "core/http/message.hpp"

// The owner's relay settings call.
namespace transport {
// POST /api/admin/transport: stores checked relay settings, or clears them; they
// take effect at the next start.
Reply configure(std::shared_ptr<App> app, core::http::Request& request);
}  // namespace transport
