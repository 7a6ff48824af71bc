#include "direct/address.hpp"

namespace direct {
namespace {

bool global_v4(const boost::asio::ip::address_v4& address) {
  const auto octets = address.to_bytes();
  const unsigned a = octets[0];
  const unsigned b = octets[1];
  const unsigned c = octets[2];
  if (a == 0 || a == 10 || a == 127 || a >= 224)
    return false;                          // this network, private, loopback, multicast and above
  if (a == 169 && b == 254) return false;  // link-local
  if (a == 100 && b >= 64 && b <= 127) return false;   // shared address space
  if (a == 172 && b >= 16 && b <= 31) return false;    // private
  if (a == 192 && (b == 0 || b == 168)) return false;  // all of 192.0.x.x; private
  if (a == 198 && (b == 18 || b == 19)) return false;  // benchmarking
  if (a == 198 && b == 51 && c == 100) return false;   // documentation
  if (a == 203 && b == 0 && c == 113) return false;    // documentation
  return true;
}

bool global_v6(const boost::asio::ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  // Only global unicast (2000::/3) counts; IPv4-mapped forms never do.
  if ((bytes[0] & 0xe0) != 0x20) return false;
  return !(bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x0d && bytes[3] == 0xb8);
}

}  // namespace

bool is_public(const boost::asio::ip::address& address, std::uint16_t port) {
  if (port < 1024) return false;
  return address.is_v4() ? global_v4(address.to_v4()) : global_v6(address.to_v6());
}

}  // namespace direct
