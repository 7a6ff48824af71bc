#pragma once
#include <memory>
#include <span>

#include "app/handler.hpp"
#include "core/http/router.hpp"

struct App;

// One row of the route table: the method and path, the handler, and the policy
// columns that every way into the router reads (access, reach, guard).
struct RouteRow {
  boost::beast::http::verb method;
  const char* path;
  AppHandler handler;
  core::http::Access access;
  core::http::Reach reach;
  core::http::Guard guard;
};

// The API routes, grouped by subsystem: 63 routes in 64 rows (one path has two
// methods), 53 of them signed-in (22 for the owner only) and 10 public.
std::span<const RouteRow> api_routes();

// The one router of the API and the web client: the API routes and the 31 asset
// routes, behind the authorisation layer and the response guard.
core::http::Router routes(std::shared_ptr<App> app);
