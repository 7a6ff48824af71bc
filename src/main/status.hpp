#pragma once
#include <memory>

#include "app/handler.hpp"
#include "core/http/message.hpp"

// GET /api/status: the state of the whole server in one answer.
Reply status(std::shared_ptr<App> app, core::http::Request& request);
