#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/tls.hpp"
#include "direct/assoc/dcep.hpp"
#include "direct/assoc/sctp.hpp"

// One WebRTC data association without I/O: DTLS 1.2 carrying SCTP carrying
// data channels. Datagrams from the peer go in, datagrams for the peer and
// events come out; the owner calls tick() every kTick while it lives.
// Single-threaded.
namespace direct::assoc {

constexpr std::chrono::milliseconds kTick{10};
// How many pieces one call takes from SCTP at most (see hold_reading).
constexpr std::size_t kReadBatch = 16;
// The largest message a channel takes from us, as our description announces.
constexpr std::size_t kMessageLimit = kSctpMessageLimit;

struct AssocEvent {
  enum class Kind {
    kUp,       // DTLS and SCTP are established; channels open
    kChannel,  // see `channel`
    kDown,     // final: the association failed or ended; `error` says why
  };
  Kind kind;
  ChannelEvent channel{};
  std::string error;
};

class Association {
 public:
  // `dtls_client` starts the DTLS handshake and takes the even stream ids; the
  // peer's certificate must have the digest `peer`.
  Association(const core::tls::DtlsIdentity& identity, bool dtls_client,
              const core::tls::Digest& peer);
  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // Sends the first DTLS flight when this side is the client.
  void start();
  // One datagram from the peer; anything but DTLS (first byte 20 to 63) is ignored.
  void received(std::span<const std::uint8_t> datagram);
  // Datagrams from the peer in a row, taken in as one batch.
  void received(std::span<const std::vector<std::uint8_t>> datagrams);
  // Retransmissions and the SCTP timers.
  void tick();
  // Ends the association: SCTP ABORT and DTLS close_notify, then kDown.
  void close();
  // Flow control. While held, nothing more is read from SCTP: what arrives
  // stays in its receive buffer, and the closing window holds the peer back.
  // Each call that reads takes at most kReadBatch pieces; poll() reads the
  // next batch and says whether it found any.
  void hold_reading(bool held);
  bool poll();

  // Channels: see Channels. open() may be called before the association is up.
  ChannelId open(std::string label, std::string protocol = {});
  // False when the channel is not open or the message is longer than kMessageLimit.
  bool send(ChannelId channel, bool binary, std::span<const std::uint8_t> bytes);
  void close(ChannelId channel);
  ChannelState state(ChannelId channel) const { return channels_.state(channel); }
  std::size_t buffered(ChannelId channel) const { return channels_.buffered(channel); }
  std::size_t channel_count() const { return channels_.count(); }

  bool up() const { return up_; }
  bool down() const { return down_; }

  std::vector<std::vector<std::uint8_t>> take_datagrams();
  std::vector<AssocEvent> take_events();

 private:
  struct Port : SctpPort {
    Sctp* sctp = nullptr;
    bool send(std::uint16_t stream, std::uint32_t ppid,
              std::span<const std::uint8_t> bytes) override;
    void reset(std::uint16_t stream) override;
  };

  void take_in(std::span<const std::uint8_t> datagram);  // without pumping
  // Returns how many pieces it read.
  std::size_t pump();
  void end(std::string why);

  core::tls::DtlsSession dtls_;
  bool dtls_client_;
  std::unique_ptr<Sctp> sctp_;
  Port port_;
  Channels channels_{port_};
  bool started_ = false;
  bool up_ = false;
  bool down_ = false;
  bool held_ = false;
  std::optional<std::chrono::steady_clock::time_point> dtls_due_;
  std::vector<std::vector<std::uint8_t>> datagrams_;
  std::vector<AssocEvent> events_;
};

}  // namespace direct::assoc
