#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/http/message.hpp"

struct App;

// The integrated relay. Not built yet: its settings call answers 501.
namespace transport {
using Handler = boost::asio::awaitable<core::http::Response>;
Handler configure(std::shared_ptr<App> app, core::http::Request& request);
}  // namespace transport
