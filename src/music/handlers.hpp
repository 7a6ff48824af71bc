#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/http/message.hpp"

struct App;

namespace tracks {

using Handler = boost::asio::awaitable<core::http::Response>;
Handler list(std::shared_ptr<App> app, core::http::Request& request);
Handler favorite(std::shared_ptr<App> app, core::http::Request& request);

// GET /api/stream/{id}?quality=original|mobile
Handler stream(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace tracks

namespace albums {

using Handler = boost::asio::awaitable<core::http::Response>;
Handler list_route(std::shared_ptr<App> app, core::http::Request& request);
Handler detail_route(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace albums

namespace moods {

using Handler = boost::asio::awaitable<core::http::Response>;
Handler list(std::shared_ptr<App> app, core::http::Request& request);
Handler get(std::shared_ptr<App> app, core::http::Request& request);
Handler save(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace moods

namespace library {

using Handler = boost::asio::awaitable<core::http::Response>;
Handler rescan(std::shared_ptr<App> app, core::http::Request& request);
Handler add_root(std::shared_ptr<App> app, core::http::Request& request);
Handler change_folder(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace library
