/*
 * Declares two coroutine handlers that share ownership of App but only refer to the request, which
 * must outlive them.
 */
#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/db.hpp"
#include "core/http.hpp"

struct App;

namespace albums {

using Handler = boost::asio::awaitable<core::http::Response>;
Handler list_route(std::shared_ptr<App> app, core::http::Request& request);
Handler detail_route(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace albums
