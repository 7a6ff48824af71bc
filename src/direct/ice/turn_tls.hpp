#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "direct/direct.hpp"

namespace core::tls {
class ClientContext;
class ClientSession;
}  // namespace core::tls

// TURN over TLS for a WebRTC stack that speaks UDP only: a gateway on the
// loopback interface, announced as an ordinary TURN server over UDP, carries
// each datagram to and from the provider's TURN host over a verified TLS
// connection, framed as TURN frames messages on stream transports. The TURN
// conversation itself stays between the stack and the provider.
namespace direct::turn_tls {

// The largest frame or datagram carried.
inline constexpr std::size_t kFrameLimit = 65536;

// One gateway. Dropping it stops its pump, which closes its TLS connection and
// its socket; nothing restarts a pump that ended.
class Gateway {
 public:
  struct Stop;
  Gateway() = default;  // none
  explicit Gateway(std::shared_ptr<Stop> stop);
  Gateway(Gateway&&) noexcept = default;
  Gateway& operator=(Gateway&&) noexcept;
  ~Gateway();

 private:
  std::shared_ptr<Stop> stop_;
};

struct Prepared {
  std::vector<connect::IceServer> servers;
  std::vector<Gateway> gateways;
};
// The servers with every "turns:" URL removed, and before each entry that had
// the provider's TLS URL an entry for a new gateway with the same credentials.
// An entry left without URLs is dropped; a gateway that cannot be opened is
// left out. Fails only when cancelled.
boost::asio::awaitable<Prepared> prepare(std::vector<connect::IceServer> servers);

struct Opened {
  std::uint16_t port = 0;
  Gateway gateway;
};
// A gateway to the provider's TURN host (VORLIN_TURN_HOST) on port 443, its
// certificate checked against the system's roots plus VORLIN_EXTRA_CA_FILE.
boost::asio::awaitable<Opened> cloudflare();

// A TCP connection with a TLS session on it; closing it sends close_notify
// when the socket takes it at once.
struct TlsStream {
  explicit TlsStream(boost::asio::ip::tcp::socket connected);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  boost::asio::ip::tcp::socket socket;
  std::unique_ptr<core::tls::ClientSession> session;
};

// Resolves `host`, connects to `port` without Nagle's delay and completes a
// handshake that checks the certificate for `server_name` (also sent as SNI),
// within 8 s in all. Throws Fault::deadline, direct::Error with the TLS
// failure ("certificate verify failed: ..."), or the socket's error.
boost::asio::awaitable<std::shared_ptr<TlsStream>> verified_tls(
    std::shared_ptr<const core::tls::ClientContext> context, std::string server_name,
    std::string host, std::uint16_t port);

// Starts the pump between the stream and the loopback socket as a long task.
Gateway spawn(std::shared_ptr<TlsStream> stream, boost::asio::ip::udp::socket socket);

// The whole length of the frame whose first 4 bytes these are. Throws
// direct::Error "Invalid TURN frame" or "TURN frame exceeds limit".
std::size_t frame_length(std::span<const std::uint8_t, 4> head);
// One frame from the provider, checked by wire_packet. Throws direct::Error
// ("Invalid TURN frame", "TURN frame exceeds limit", "Invalid TURN message"),
// or at the end of the stream.
boost::asio::awaitable<std::vector<std::uint8_t>> read_packet(std::shared_ptr<TlsStream> stream);
// The frame for a STUN or ChannelData datagram (ChannelData padded to 4
// bytes), or nothing when the datagram is neither.
std::optional<std::vector<std::uint8_t>> wire_packet(std::span<const std::uint8_t> datagram);

}  // namespace direct::turn_tls
