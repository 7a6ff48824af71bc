#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Data channels over one SCTP association (RFC 8831, 8832): the DCEP OPEN and
// ACK on PPID 50, messages on 51/53/56/57, even stream ids for the DTLS client
// and odd ones for the server, and close by stream reset. Sans-IO: it talks to
// the association through SctpPort and reports what happened as events.
namespace direct::assoc {

enum Ppid : std::uint32_t {
  kPpidControl = 50,
  kPpidString = 51,
  kPpidBinary = 53,
  kPpidEmptyString = 56,
  kPpidEmptyBinary = 57,
};

// DATA_CHANNEL_OPEN, as the other side announced it or as we announce ours.
struct Open {
  std::uint8_t channel_type = 0;  // reliable and ordered
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;
};

std::vector<std::uint8_t> encode_open(const Open& open);
// Nothing for a message that is not a well-formed OPEN.
std::optional<Open> decode_open(std::span<const std::uint8_t> bytes);

// What the channels need of the association beneath.
class SctpPort {
 public:
  virtual ~SctpPort() = default;
  // Hands over one whole message; false when the association's send buffer
  // has no room for it, in which case nothing was taken.
  virtual bool send(std::uint16_t stream, std::uint32_t ppid,
                    std::span<const std::uint8_t> bytes) = 0;
  // Resets our outgoing side of the stream.
  virtual void reset(std::uint16_t stream) = 0;
};

// Our name for a channel, stable from open() on (its stream id is chosen only
// once the DTLS role is known).
using ChannelId = std::uint32_t;

enum class ChannelState { kConnecting, kOpen, kClosing, kClosed };

struct ChannelEvent {
  enum class Kind {
    kAnnounced,  // the other side opened a channel; kOpened follows
    kOpened,
    kMessage,
    kClosed,  // final; the id is forgotten
  };
  Kind kind;
  ChannelId channel;
  std::string label;               // kAnnounced
  bool binary = false;             // kMessage
  std::vector<std::uint8_t> data;  // kMessage
};

class Channels {
 public:
  // `streams`: the association's stream count in each direction.
  explicit Channels(SctpPort& port, std::uint16_t streams = 1024);

  // Announces a channel: at once when the association is up, else when it
  // comes up. Opened once its OPEN is handed to the association.
  ChannelId open(std::string label, std::string protocol = {});
  // Queues one message; false when the channel is not open. An empty message
  // travels as one zero byte under its own PPID.
  bool send(ChannelId channel, bool binary, std::span<const std::uint8_t> bytes);
  // Resets the channel's stream once what is queued for it has been sent;
  // closed when the other side has reset its side too.
  void close(ChannelId channel);

  ChannelState state(ChannelId channel) const;  // kClosed for an unknown id
  std::optional<std::uint16_t> stream(ChannelId channel) const;
  // The bytes queued above the association (the channel's bufferedAmount).
  std::size_t buffered(ChannelId channel) const;
  std::size_t count() const { return channels_.size(); }

  // From the association. up(): the association is established, and this side
  // is the DTLS client or not.
  void up(bool dtls_client);
  // One complete message.
  void received(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> bytes);
  // The other side reset its outgoing side of the stream.
  void incoming_reset(std::uint16_t stream);
  // The association has room again.
  void writable();
  // The association is gone: every channel closes.
  void down();

  // The events since the last call, in order.
  std::vector<ChannelEvent> take_events();

 private:
  struct Channel {
    std::optional<std::uint16_t> stream;
    std::string label;
    std::string protocol;
    ChannelState state = ChannelState::kConnecting;
    std::size_t buffered = 0;
    bool reset_sent = false;
    bool peer_reset = false;
  };
  struct Queued {
    ChannelId channel;
    std::uint16_t stream;
    std::uint32_t ppid;
    std::vector<std::uint8_t> bytes;
    std::size_t counted;  // what it adds to the channel's buffered bytes
  };

  std::optional<std::uint16_t> free_stream();
  void announce(ChannelId id, Channel& channel);
  void enqueue(ChannelId id, std::uint16_t stream, std::uint32_t ppid,
               std::vector<std::uint8_t> bytes, std::size_t counted);
  void flush();
  void reset_when_drained(ChannelId id, Channel& channel);
  void finish(ChannelId id);
  void refuse_stream(std::uint16_t stream);
  Channel* find(ChannelId id);
  const Channel* find(ChannelId id) const;

  SctpPort& port_;
  std::uint16_t streams_;
  std::optional<bool> dtls_client_;
  bool down_ = false;
  ChannelId next_id_ = 1;
  std::uint32_t next_stream_ = 0;  // where the search for a free id of ours starts
  std::map<ChannelId, Channel> channels_;
  std::map<std::uint16_t, ChannelId> by_stream_;
  std::deque<Queued> queue_;
  std::vector<ChannelEvent> events_;
};

}  // namespace direct::assoc
