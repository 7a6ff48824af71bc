#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "direct/direct.hpp"

// QUIC v1, server side, as the remote route speaks it: the packet-level
// answers an endpoint gives without keeping state (Retry, refusal, version
// negotiation, stateless reset) and one connection as a sans-IO object. Every
// call into the QUIC and TLS libraries stays behind this header.
namespace direct::quic {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Endpoint = boost::asio::ip::udp::endpoint;

inline constexpr std::string_view kAlpn = "tamorix-direct-test/1";
inline constexpr std::size_t kLargestDatagram = 65527;
// Datagrams a connection sends are at most this large.
inline constexpr std::size_t kPacketSize = 1452;

// The transport settings of the home's endpoints.
struct Transport {
  std::uint64_t max_bidi_streams = 8;
  std::uint64_t max_uni_streams = 0;
  std::chrono::seconds keep_alive{10};
  std::chrono::seconds idle_timeout{30};
  // Flow-control windows: what a peer may send before we consume it.
  std::uint64_t max_data = 1 << 20;
  std::uint64_t stream_window = 256 << 10;
};
std::shared_ptr<const Transport> transport();

// TLS 1.3 only with one certificate and key, no client authentication, the one
// ALPN; with the transport settings. Throws direct::Error on a certificate or
// key the TLS library refuses.
class ServerConfig;
std::shared_ptr<const ServerConfig> server_config(Bytes certificate_der, Bytes key_der);

// The two secrets an endpoint keeps: Retry tokens and stateless reset tokens.
struct Secrets {
  std::array<std::uint8_t, 32> token;
  std::array<std::uint8_t, 32> reset;
  static Secrets random();
};

// What the first packet of a datagram says about itself.
struct Header {
  enum class Kind {
    kInvalid,      // not a QUIC packet we can read
    kShort,        // a short-header packet: only the destination id is known
    kInitial,      // an Initial that may start a connection
    kLong,         // another long-header packet of version 1
    kNegotiation,  // a long header of a version we do not speak
  };
  Kind kind = Kind::kInvalid;
  std::uint32_t version = 0;
  Bytes dcid;
  Bytes scid;
  Bytes token;
};
// `short_dcid` is the length of the connection ids we hand out.
inline constexpr std::size_t kCidSize = 18;
Header read_header(std::span<const std::uint8_t> datagram);

// The stateless answers. Each returns the datagram, or nothing when no answer
// is due (for example a reset to a trigger too small to be answered).
std::optional<Bytes> version_negotiation(const Header& header);
Bytes retry(const Header& header, const Endpoint& remote, const Secrets& secrets,
            Clock::time_point now);
// The original destination id of a valid Retry token for this client.
std::optional<Bytes> verify_retry(const Header& header, const Endpoint& remote,
                                  const Secrets& secrets, Clock::time_point now);
// An Initial CONNECTION_CLOSE with the given transport error.
enum class Refusal { kConnectionRefused, kInvalidToken };
std::optional<Bytes> refusal(const Header& header, Refusal reason);
std::optional<Bytes> stateless_reset(std::span<const std::uint8_t> dcid, const Secrets& secrets,
                                     std::size_t trigger_size);

// One datagram, or several of one path: then every one but the last is
// `segment` bytes long, and the last at most that.
struct Outgoing {
  Bytes data;
  Endpoint to;
  Endpoint from;  // our address on the path: the datagram's source
  std::size_t segment = 0;
  std::size_t datagrams() const {
    return segment == 0 || data.empty() ? 1 : (data.size() + segment - 1) / segment;
  }
};
// At most this many datagrams go out in one Outgoing.
inline constexpr std::size_t kMostSegments = 44;

// One server connection. Not thread-safe: the endpoint's strand owns it. The
// bytes queued on a stream stay here until the peer acknowledged them.
class Connection {
 public:
  // Accepts a validated Initial: `original` is the destination id of the
  // client's first Initial, from its Retry token.
  Connection(std::shared_ptr<const ServerConfig> config, const Header& header, Bytes original,
             const Endpoint& local, const Endpoint& remote, const Secrets& secrets,
             Clock::time_point now);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class State { kHandshake, kOpen, kClosing, kDraining, kClosed };
  State state() const { return state_; }
  // The error that ended the connection, once it ended.
  const std::optional<Fault>& error() const { return error_; }

  // A datagram from `from` that arrived at our address `local`.
  void read(std::span<const std::uint8_t> datagram, const Endpoint& local, const Endpoint& from,
            Clock::time_point now);
  // What is due now: handshake, stream data, acknowledgements, the close.
  std::vector<Outgoing> write(Clock::time_point now);
  Clock::time_point expiry() const;
  void expire(Clock::time_point now);
  // Closes with an application error; the close packet goes out with the next write.
  void close(std::uint64_t code, std::string_view reason);
  // How long the closing or draining period lasts (three probe timeouts).
  Clock::duration linger() const;
  // The close packet, kept for answering during the closing period.
  const std::optional<Outgoing>& close_packet() const { return close_packet_; }
  // Every connection id of ours that routes to this connection now.
  std::vector<Bytes> ids() const;
  // Whether ids were issued since the last call (true the first time).
  bool take_new_ids() { return std::exchange(new_ids_, false); }

  // Streams. Ids of streams the peer opened, in order, until taken.
  std::optional<std::int64_t> next_stream();
  struct Stream {
    std::deque<std::uint8_t> received;
    bool fin_received = false;
    std::optional<std::uint64_t> reset;    // the peer reset its sending half
    std::optional<std::uint64_t> stopped;  // the peer sent STOP_SENDING
    bool closed = false;                   // both halves done in the library
    std::deque<Bytes> unacked;             // queued and not yet acknowledged
    std::uint64_t unacked_front = 0;       // stream offset of unacked.front()
    std::uint64_t queued_end = 0;          // stream offset after the last queued byte
    std::uint64_t sent = 0;                // offset handed to the library
    std::uint64_t acked = 0;
    bool fin_queued = false;
    bool fin_sent = false;
    bool blocked = false;
    bool released = false;  // its bridge ended; dropped once closed
  };
  Stream* stream(std::int64_t id);
  // Takes up to `limit` received bytes and returns their credit to the peer.
  Bytes take(std::int64_t id, std::size_t limit);
  void send(std::int64_t id, Bytes bytes);
  void finish(std::int64_t id);
  // Resets our half and asks the peer to stop, with application code 0.
  void abort(std::int64_t id);
  // The bridge is done with the stream: aborts it unless it closed, and forgets
  // it once the library closed it.
  void release(std::int64_t id);
  // Streams the peer has open now.
  std::size_t open_streams() const;

  // Called by the library's callbacks only.
  struct Callbacks;

 private:
  void fail(int error);
  void write_close(Clock::time_point now);
  std::int64_t pending_stream() const;

  struct Native;
  std::unique_ptr<Native> native_;
  State state_ = State::kHandshake;
  std::optional<Fault> error_;
  std::optional<Outgoing> close_packet_;
  bool close_due_ = false;
  bool new_ids_ = true;
  std::map<std::int64_t, Stream> streams_;
  std::deque<std::int64_t> opened_;
  Bytes original_dcid_;
};

}  // namespace direct::quic
