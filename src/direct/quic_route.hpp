#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "direct/diagnostics.hpp"
#include "direct/direct.hpp"

struct App;

namespace direct::quic {
class Session;
}

// The QUIC route, home side: a native client's "request" with its public UDP
// endpoints is answered with an "offer" of ours found by STUN; the home punches
// towards the client, accepts its first QUIC connection from an advertised
// address and bridges each stream to the encrypted local listener.
namespace direct {

struct Candidate {
  boost::asio::ip::udp::endpoint address;
};

// The body of "request" and "offer".
struct Candidates {
  std::optional<std::string> device;
  std::string challenge;
  std::vector<Candidate> candidates;
  std::uint64_t expires = 0;
};

// "1.2.3.4:5" or "[2001:db8::1]:5"; nothing when the text is not one.
std::optional<boost::asio::ip::udp::endpoint> read_socket_address(std::string_view text);
std::string socket_address_text(const boost::asio::ip::udp::endpoint& endpoint);

// The strict reader and the writer (keys in alphabetical order).
Candidates read_candidates(std::string_view text);
nlohmann::json to_json(const Candidates& candidates);
// The checked body of a request: "Invalid peer candidates" unless its
// challenge, expiry, count and addresses hold.
Candidates candidates(const Envelope& envelope);

// One family's socket with its public endpoint as the STUN server saw it.
struct Bound {
  boost::asio::ip::udp::socket socket;
  boost::asio::ip::udp::endpoint public_endpoint;
};
boost::asio::awaitable<Bound> bound(bool ipv6);

// Punch datagrams of 24 random bytes from a duplicate of `socket` to every
// target, every 250 ms until `deadline`. The duplicate is made before the
// returned task starts; a failure there is thrown at once.
boost::asio::awaitable<void> punch(boost::asio::ip::udp::socket& socket,
                                   std::vector<boost::asio::ip::udp::endpoint> targets,
                                   diagnostics::Attempt attempt, bool ipv6,
                                   std::chrono::steady_clock::time_point deadline);

// Serves an accepted connection until remote access goes off, the home shuts
// down, the device is removed, the connection ends, more than eight streams
// are open at once, or 14400 s passed; then closes it with code 0 and
// "direct session ended".
boost::asio::awaitable<void> serve_connection(std::shared_ptr<App> app,
                                              std::shared_ptr<quic::Session> session,
                                              std::string device);

}  // namespace direct
