#pragma once
#include <cstdint>

#include <boost/asio/ip/address.hpp>

namespace direct {

// The one rule for every address a remote link offers or accepts: a port of
// 1024 or higher and a globally routable address (for IPv6, inside 2000::/3 and
// outside the documentation block). Pure.
bool is_public(const boost::asio::ip::address& address, std::uint16_t port);

}  // namespace direct
