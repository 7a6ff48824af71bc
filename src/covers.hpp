/*
 * Declares the cover table setup and three artwork handlers, which share one awaitable response
 * type; App stays forward declared because it is only named inside shared_ptr.
 */
#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/db.hpp"
#include "core/http.hpp"

struct App;

namespace covers {

// Creates the table cover_cache.
void schema(core::db::Connection& connection);

using Handler = boost::asio::awaitable<core::http::Response>;
Handler find_music(std::shared_ptr<App> app, core::http::Request& request);
Handler settings(std::shared_ptr<App> app, core::http::Request& request);
Handler configure(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace covers
