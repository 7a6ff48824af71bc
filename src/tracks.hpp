/*
 * Declares the music request handlers, coroutines that share one signature and yield a response
 * when awaited.
 */
#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/db.hpp"
#include "core/http.hpp"

struct App;

// The track list, search, favourites and streaming.
namespace tracks {

using Handler = boost::asio::awaitable<core::http::Response>;
// The request is held by reference and must outlive the coroutine; the App is kept alive by its
// shared pointer.
Handler list(std::shared_ptr<App> app, core::http::Request& request);
Handler favorite(std::shared_ptr<App> app, core::http::Request& request);
Handler stream(std::shared_ptr<App> app, core::http::Request& request);
Handler artwork(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace tracks
