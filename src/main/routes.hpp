#pragma once
#include <memory>

#include "core/http/router.hpp"

struct App;

// The one router of the API and the web client: 53 signed-in API routes behind
// the authorisation layer, 10 public API routes and 31 asset routes.
core::http::Router routes(std::shared_ptr<App> app);
