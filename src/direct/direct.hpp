#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/http/message.hpp"

struct App;

// Remote-access signalling. Not built yet: its routes answer 501.
namespace direct {

using Handler = boost::asio::awaitable<core::http::Response>;
Handler access(std::shared_ptr<App> app, core::http::Request& request);
Handler configure(std::shared_ptr<App> app, core::http::Request& request);

namespace allowance {
Handler configure(std::shared_ptr<App> app, core::http::Request& request);
// The monthly relay allowance; nothing while remote access is not built.
std::optional<nlohmann::json> snapshot(App& app);
}  // namespace allowance

}  // namespace direct

namespace account {
using Handler = boost::asio::awaitable<core::http::Response>;
Handler enrollment(std::shared_ptr<App> app, core::http::Request& request);
Handler approve_device(std::shared_ptr<App> app, core::http::Request& request);
}  // namespace account

namespace transport {
using Handler = boost::asio::awaitable<core::http::Response>;
Handler configure(std::shared_ptr<App> app, core::http::Request& request);
}  // namespace transport
