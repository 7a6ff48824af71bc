#pragma once
#include <array>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

// STUN Binding (RFC 5389) as the remote routes use it: one request from a UDP
// socket of ours and a strict reading of the answer. Refusals throw
// direct::Error with a fixed text.
namespace direct::ice {

using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::size_t kStunHeader = 20;
inline constexpr std::size_t kStunLargest = 2048;

// The 20-byte Binding request with no attributes.
std::array<std::uint8_t, kStunHeader> binding_request(const TransactionId& id);

// The XOR-MAPPED-ADDRESS of a Binding success response to the request `id`.
// Other attributes are skipped unread; exactly one XOR-MAPPED-ADDRESS is allowed.
boost::asio::ip::udp::endpoint parse_binding(std::span<const std::uint8_t> datagram,
                                             const TransactionId& id);

// Asks `server` from `socket` (bound, not connected) which public endpoint it
// sees: the request goes out up to three times, waiting 700, 1400 and 2100 ms
// for a valid answer from exactly that server. Datagrams from elsewhere and
// answers that fail parsing are ignored.
boost::asio::awaitable<boost::asio::ip::udp::endpoint> discover(
    boost::asio::ip::udp::socket& socket, boost::asio::ip::udp::endpoint server);

}  // namespace direct::ice
