#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/db.hpp"
#include "core/http/message.hpp"

struct App;

namespace moods {

// Creates the table track_moods.
void schema(core::db::Connection& connection);

using Handler = boost::asio::awaitable<core::http::Response>;
Handler list(std::shared_ptr<App> app, core::http::Request& request);
Handler get(std::shared_ptr<App> app, core::http::Request& request);
Handler save(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace moods
