// The public address rule of remote links.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "direct/address.hpp"

namespace {

// Each row goes through the text parser and then the public-address check. The rows sit on both
// sides of a range's edges, so a bound moved by one fails a named row.
TEST(PublicAddress, FollowsTheRangeTable) {
  struct Case {
    const char* address;
    // Port 1023 is refused and 1024 accepted, even for an address that is public.
    std::uint16_t port;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", 1024, true},
      {"8.8.8.8", 1023, false},
      {"8.8.8.8", 0, false},
      {"8.8.8.8", 65535, true},
      {"0.1.2.3", 5000, false},
      {"10.1.2.3", 5000, false},
      {"127.0.0.1", 5000, false},
      {"169.254.1.1", 5000, false},
      {"169.253.1.1", 5000, true},
      {"100.63.255.255", 5000, true},
      {"100.64.0.0", 5000, false},
      {"100.127.255.255", 5000, false},
      {"100.128.0.0", 5000, true},
      {"172.15.0.1", 5000, true},
      {"172.16.0.1", 5000, false},
      {"172.31.255.255", 5000, false},
      {"172.32.0.1", 5000, true},
      {"192.0.0.1", 5000, false},
      {"192.0.1.1", 5000, false},
      {"192.0.2.1", 5000, false},
      {"192.0.200.1", 5000, false},
      {"192.1.0.1", 5000, true},
      {"192.167.0.1", 5000, true},
      {"192.168.1.1", 5000, false},
      {"192.88.99.1", 5000, true},
      {"198.17.0.1", 5000, true},
      {"198.18.0.1", 5000, false},
      {"198.19.255.255", 5000, false},
      {"198.20.0.1", 5000, true},
      {"198.51.100.1", 5000, false},
      {"198.51.101.1", 5000, true},
      {"203.0.113.1", 5000, false},
      {"203.0.114.1", 5000, true},
      {"223.255.255.255", 5000, true},
      {"224.0.0.1", 5000, false},
      {"240.0.0.1", 5000, false},
      {"255.255.255.255", 5000, false},
      {"2001:db8::1", 5000, false},
      {"2001:db9::1", 5000, true},
      {"2606:4700::1", 5000, true},
      {"2606:4700::1", 1023, false},
      {"3fff:ffff::1", 5000, true},
      {"2000::", 5000, true},
      {"1fff:ffff::1", 5000, false},
      {"4000::1", 5000, false},
      {"::", 5000, false},
      {"::1", 5000, false},
      {"fe80::1", 5000, false},
      {"fd00::1", 5000, false},
      {"ff02::1", 5000, false},
      {"::ffff:8.8.8.8", 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " port " + std::to_string(c.port));
    // make_address throws on malformed text, so a mistyped row fails the test instead of passing
    // as "not public".
    EXPECT_EQ(direct::is_public(boost::asio::ip::make_address(c.address), c.port), c.is_public);
  }
}

}  // namespace
