#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "direct/direct.hpp"
#include "direct/ice/peer.hpp"
#include "direct/state.hpp"

// The ICE probe route's shared steps: the bodies both sides exchange, the
// gathering of one peer per address family with its public endpoint, and the
// probe run over every gathered peer at once.
namespace direct::ice {

// One session description of one address family.
struct Description {
  bool ipv6 = false;
  std::string sdp;
};

// The body of "ice-request" and "ice-offer".
struct Body {
  std::string device;
  std::string challenge;
  std::vector<Description> descriptions;
  std::uint64_t expires = 0;
};

inline constexpr std::uint64_t kBodyLifetime = 60;
inline constexpr std::size_t kDescriptionLimit = 8192;

// The strict reader (unknown, repeated and missing keys refused) and the writer.
Body read_body(std::string_view text);
nlohmann::json to_json(const Body& body);
// The checked body of an envelope from `device`: its challenge, expiry, one
// description per family and public candidates of the description's family.
Body body(const Envelope& envelope, std::string_view device);

// One gathered family.
struct BoundPeer {
  Peer peer;
  boost::asio::ip::udp::endpoint stun_server;
  boost::asio::ip::udp::endpoint public_endpoint;
  bool ipv6 = false;
};

// A socket on the interface that routes to the STUN server, its public
// endpoint, and the peer over it.
boost::asio::awaitable<BoundPeer> bind(bool ipv6, bool offerer);
// Asks the peer's STUN server again from its socket, which also keeps the
// mapping alive: "Network mapping changed; retry with fresh session" unless
// the same public endpoint comes back.
boost::asio::awaitable<void> refresh(BoundPeer& bound);
// Both families at once; IPv4 first. Each family's outcome goes into the
// attempt; "ICE discovery unavailable" when neither bound.
boost::asio::awaitable<std::vector<BoundPeer>> gather(diagnostics::Attempt attempt, bool offerer);
// Probes every peer at once until each has ended; succeeds when one completed
// the exchange, else "ICE direct probe failed".
boost::asio::awaitable<void> run(std::vector<BoundPeer> peers, diagnostics::Attempt attempt);

}  // namespace direct::ice
