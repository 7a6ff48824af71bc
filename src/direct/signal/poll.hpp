#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "direct/direct.hpp"

struct App;
namespace core::http {
class Router;
}  // namespace core::http

namespace direct {

// What the home polling task waits with and what a session task runs; the
// server passes a timer and the route of the request's op, tests their own.
struct PollSeams {
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> pause;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<App>, Envelope)> route;
};

// The route of a request by its op: the ICE probe path for "ice-request", the
// WebRTC route for "connect-request" and "browser-connect-request", the QUIC
// route for any other op.
// Browser calls run through `router`.
boost::asio::awaitable<void> dispatch(std::shared_ptr<App> app, Envelope request,
                                      std::shared_ptr<const core::http::Router> router);

// The home polling task: polls the coordination service in cycles and hands
// each new request to a session task; ends on shutdown or cancellation.
boost::asio::awaitable<void> poll_loop(std::shared_ptr<App> app, PollSeams seams);

}  // namespace direct
