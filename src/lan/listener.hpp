#pragma once
// The encrypted local listener: the library over TLS with the home identity on
// port 19477 of every IPv4 interface, for loopback and private-network peers.
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/http/server.hpp"
#include "lan/lan.hpp"

struct App;
namespace core::http {
class Router;
}

namespace lan {

// A failure of start(): its message, and the operating system's error as the cause.
struct StartError : Error {
  StartError(const std::string& message, std::string cause_text)
      : Error(message), cause(std::move(cause_text)) {}
  std::string cause;
};

inline constexpr unsigned short kListenerPort = 19477;

// Whether a peer may use the listener: loopback and the private ranges (10/8,
// 127/8, 172.16/12, 192.168/16, ::1, fc00::/7, fe80::/10); nothing else,
// IPv4-mapped IPv6 addresses included.
bool private_peer(const boost::asio::ip::address& address);

// The local-network boundary around `router`: a peer outside the private
// ranges gets an empty 403; otherwise "x-forwarded-proto" becomes "https" and
// the remote boundary of access control decides, so every request here counts
// as remote.
core::http::Service boundary(std::shared_ptr<App> app,
                             std::shared_ptr<const core::http::Router> router);

// Serves `router` behind the boundary over TLS with the identity on
// 0.0.0.0:19477 (HTTP/1.1, and HTTP/2 by prior knowledge): builds the TLS
// context, binds the port, starts the serving task and its shutdown watcher in
// the long-task group on `executor`, and returns at once with the server. Once
// the shutdown flag is set the server stops with a 1 s grace. Throws StartError
// when the port cannot be bound, core::crypto::Error when the identity makes
// no TLS context.
std::shared_ptr<core::http::Server> start(std::shared_ptr<App> app, const Identity& identity,
                                          std::shared_ptr<const core::http::Router> router,
                                          const boost::asio::any_io_executor& executor);

}  // namespace lan
