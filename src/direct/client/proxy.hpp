#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/gates.hpp"
#include "direct/link/link.hpp"

// The native client's local CONNECT proxy: each accepted CONNECT for the home's
// listener becomes one TLS stream channel across the link.
namespace direct::connect {

constexpr std::size_t kHeadLimit = 4096;
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// The request head, read one byte at a time so that nothing after it leaves
// the socket: up to the empty line or kHeadLimit bytes, within 5 s.
boost::asio::awaitable<std::string> read_head(boost::asio::ip::tcp::socket& socket);
// Whether the head asks for exactly "CONNECT <authority> HTTP/1.1" on its first
// line; throws "Only the approved library may use this proxy" otherwise.
void check_head(std::string_view head, std::string_view authority);

// Serves `listener` until the link's closed flag turns true, then closes the
// link. At most kChannelPermits tunnels at once; a connection past them is
// closed unanswered. Throws an accept error.
boost::asio::awaitable<void> serve_proxy(boost::asio::ip::tcp::acceptor& listener, Link& link,
                                         std::string authority);

}  // namespace direct::connect
