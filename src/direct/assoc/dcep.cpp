// Data channels over one SCTP association: DCEP, stream ids, messages, close.
#include "direct/assoc/dcep.hpp"

#include <utility>

namespace direct::assoc {
namespace {

// Keeps the channels of one association, tying our ids to SCTP streams and turning messages and
// resets into events. Outgoing messages of all channels share one queue_, which flush() empties in
// order until the port refuses one. A channel opened before up() has no stream, since the DTLS
// role decides which ids are ours. Closing takes a reset from both sides; finish() then removes
// the channel from both maps and reports kClosed.
constexpr std::uint8_t kOpenType = 0x03;
constexpr std::uint8_t kAckType = 0x02;
// One byte of type, 1 of channel type, 2 of priority, 4 of reliability and 2 each for the lengths
// of label and protocol.
constexpr std::size_t kOpenHeader = 12;

// Reliable, partial-reliable by count or by time, each ordered or unordered.
bool known_channel_type(std::uint8_t type) {
  switch (type) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x80:
    case 0x81:
    case 0x82:
      return true;
    default:
      return false;
  }
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// The caller must have checked that at + 1 lies inside bytes.
std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

std::vector<std::uint8_t> encode_open(const Open& open) {
  std::vector<std::uint8_t> out;
  out.reserve(kOpenHeader + open.label.size() + open.protocol.size());
  out.push_back(kOpenType);
  out.push_back(open.channel_type);
  put16(out, open.priority);
  put16(out, static_cast<std::uint16_t>(open.reliability >> 16));
  put16(out, static_cast<std::uint16_t>(open.reliability));
  put16(out, static_cast<std::uint16_t>(open.label.size()));
  put16(out, static_cast<std::uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

std::optional<Open> decode_open(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kOpenHeader || bytes[0] != kOpenType) return std::nullopt;
  Open open;
  open.channel_type = bytes[1];
  if (!known_channel_type(open.channel_type)) return std::nullopt;
  open.priority = get16(bytes, 2);
  open.reliability = static_cast<std::uint32_t>(get16(bytes, 4)) << 16 | get16(bytes, 6);
  const std::size_t label = get16(bytes, 8);
  const std::size_t protocol = get16(bytes, 10);
  // Exact, not at least: a 4-byte label without a protocol needs 16 bytes. This also keeps both
  // assign() calls below inside the message.
  if (bytes.size() != kOpenHeader + label + protocol) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(bytes.data()) + kOpenHeader;
  open.label.assign(text, label);
  open.protocol.assign(text + label, protocol);
  return open;
}

Channels::Channels(SctpPort& port, std::uint16_t streams) : port_(port), streams_(streams) {}

Channels::Channel* Channels::find(ChannelId id) {
  const auto found = channels_.find(id);
  return found == channels_.end() ? nullptr : &found->second;
}

const Channels::Channel* Channels::find(ChannelId id) const {
  const auto found = channels_.find(id);
  return found == channels_.end() ? nullptr : &found->second;
}

ChannelId Channels::open(std::string label, std::string protocol) {
  const ChannelId id = next_id_++;
  Channel& channel = channels_[id];
  channel.label = std::move(label);
  channel.protocol = std::move(protocol);
  // With neither branch taken the channel stays without a stream until up() announces it. The id
  // returned may already be closed, after down() or when no stream is free.
  if (down_) {
    finish(id);
  } else if (dtls_client_) {
    announce(id, channel);
  }
  return id;
}

bool Channels::send(ChannelId id, bool binary, std::span<const std::uint8_t> bytes) {
  Channel* channel = find(id);
  if (!channel || channel->state != ChannelState::kOpen) return false;
  // SCTP carries no empty message, hence the filler byte; it counts 0 so that buffered() shows
  // only the caller's bytes.
  if (bytes.empty()) {
    enqueue(id, *channel->stream, binary ? kPpidEmptyBinary : kPpidEmptyString, {0}, 0);
  } else {
    enqueue(id, *channel->stream, binary ? kPpidBinary : kPpidString,
            std::vector<std::uint8_t>(bytes.begin(), bytes.end()), bytes.size());
  }
  return true;
}

void Channels::close(ChannelId id) {
  Channel* channel = find(id);
  if (!channel) return;
  if (!channel->stream) {
    finish(id);  // never announced
    return;
  }
  if (channel->state != ChannelState::kOpen) return;
  // From here on send() refuses, so the channel's share of the queue can only shrink.
  channel->state = ChannelState::kClosing;
  reset_when_drained(id, *channel);
}

ChannelState Channels::state(ChannelId id) const {
  const Channel* channel = find(id);
  return channel ? channel->state : ChannelState::kClosed;
}

std::optional<std::uint16_t> Channels::stream(ChannelId id) const {
  const Channel* channel = find(id);
  return channel ? channel->stream : std::nullopt;
}

std::size_t Channels::buffered(ChannelId id) const {
  const Channel* channel = find(id);
  return channel ? channel->buffered : 0;
}

void Channels::up(bool dtls_client) {
  if (dtls_client_ || down_) return;
  dtls_client_ = dtls_client;
  // The ids are collected first because announce() may finish() a channel and so erase it from the
  // map being walked.
  std::vector<ChannelId> waiting;
  for (const auto& [id, channel] : channels_) {
    if (!channel.stream) waiting.push_back(id);
  }
  for (const ChannelId id : waiting) announce(id, channels_.at(id));
}

void Channels::received(std::uint16_t stream, std::uint32_t ppid,
                        std::span<const std::uint8_t> bytes) {
  if (!dtls_client_ || down_) return;
  const auto known = by_stream_.find(stream);
  if (ppid == kPpidControl) {
    if (bytes.empty() || bytes[0] != kOpenType) return;  // an ACK, or nothing we know
    if (known != by_stream_.end()) return;               // a second OPEN leaves the channel be
    const auto open = decode_open(bytes);
    // The other side's ids have the other parity.
    const bool theirs = (stream % 2 == 0) != *dtls_client_;
    // As DTLS client we own the even ids: an OPEN on stream 5 passes, one on stream 4 is refused,
    // and so is a malformed one or an id beyond the stream count.
    if (!open || !theirs || stream >= streams_) {
      refuse_stream(stream);
      return;
    }
    const ChannelId id = next_id_++;
    Channel& channel = channels_[id];
    channel.stream = stream;
    channel.label = open->label;
    channel.protocol = open->protocol;
    channel.state = ChannelState::kOpen;
    by_stream_[stream] = id;
    enqueue(id, stream, kPpidControl, {kAckType}, 0);
    events_.push_back({ChannelEvent::Kind::kAnnounced, id, open->label, false, {}});
    events_.push_back({ChannelEvent::Kind::kOpened, id, {}, false, {}});
    return;
  }
  if (known == by_stream_.end()) return;
  const ChannelId id = known->second;
  // The state is not checked: a channel in kClosing still delivers what the peer sent before its
  // own reset.
  if (ppid == kPpidString || ppid == kPpidBinary) {
    events_.push_back({ChannelEvent::Kind::kMessage,
                       id,
                       {},
                       ppid == kPpidBinary,
                       std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  } else if (ppid == kPpidEmptyString || ppid == kPpidEmptyBinary) {
    events_.push_back({ChannelEvent::Kind::kMessage, id, {}, ppid == kPpidEmptyBinary, {}});
  }
}

void Channels::incoming_reset(std::uint16_t stream) {
  const auto known = by_stream_.find(stream);
  if (known == by_stream_.end()) return;
  const ChannelId id = known->second;
  Channel& channel = channels_.at(id);
  // Set before reset_when_drained(), which finishes the channel at once if it can send our reset
  // and finds this flag set.
  channel.peer_reset = true;
  if (channel.state == ChannelState::kOpen) channel.state = ChannelState::kClosing;
  if (channel.reset_sent) {
    finish(id);
  } else {
    reset_when_drained(id, channel);
  }
}

void Channels::writable() {
  flush();
}

void Channels::down() {
  if (down_) return;
  down_ = true;
  queue_.clear();
  std::vector<ChannelId> all;
  for (const auto& [id, channel] : channels_) all.push_back(id);
  for (const ChannelId id : all) finish(id);
}

std::vector<ChannelEvent> Channels::take_events() {
  return std::exchange(events_, {});
}

// Ids go round: a stream just closed is taken again only after every other
// free one, so that a new OPEN does not race the other side's end of the old
// channel on the same stream.
std::optional<std::uint16_t> Channels::free_stream() {
  const std::uint32_t first = *dtls_client_ ? 0 : 1;
  // Rounds in favour of the even side: 5 streams give 3 ids to the client (0, 2, 4) and 2 to the
  // server (1, 3).
  const std::uint32_t ours = (streams_ - first + 1) / 2;
  for (std::uint32_t step = 0; step < ours; ++step) {
    // next_stream_ counts our ids, not streams: for the server with 1024 streams, index 511 is
    // stream 1023 and the step after it wraps to stream 1.
    const std::uint32_t stream = first + 2 * ((next_stream_ + step) % ours);
    if (!by_stream_.contains(static_cast<std::uint16_t>(stream))) {
      next_stream_ = (next_stream_ + step + 1) % ours;
      return static_cast<std::uint16_t>(stream);
    }
  }
  return std::nullopt;
}

void Channels::announce(ChannelId id, Channel& channel) {
  const auto stream = free_stream();
  // Every id of ours is taken: the channel ends with kClosed and never reports kOpened.
  if (!stream) {
    finish(id);
    return;
  }
  channel.stream = *stream;
  // Open without waiting for the peer's ACK; the queue keeps its order, so the OPEN leaves before
  // any message sent on the channel.
  channel.state = ChannelState::kOpen;
  by_stream_[*stream] = id;
  enqueue(id, *stream, kPpidControl, encode_open({0, 0, 0, channel.label, channel.protocol}), 0);
  events_.push_back({ChannelEvent::Kind::kOpened, id, {}, false, {}});
}

void Channels::enqueue(ChannelId id, std::uint16_t stream, std::uint32_t ppid,
                       std::vector<std::uint8_t> bytes, std::size_t counted) {
  // Added before flush(), which subtracts the same amount once the port takes the message.
  channels_.at(id).buffered += counted;
  queue_.push_back({id, stream, ppid, std::move(bytes), counted});
  flush();
}

void Channels::flush() {
  while (!queue_.empty()) {
    Queued& next = queue_.front();
    // A refusal stops all channels, not just this one; the message stays at the front until
    // writable() or the next enqueue() tries again.
    if (!port_.send(next.stream, next.ppid, next.bytes)) return;
    const ChannelId id = next.channel;
    const std::size_t counted = next.counted;
    queue_.pop_front();
    Channel* channel = find(id);
    if (!channel) continue;
    channel->buffered -= counted;
    if (channel->state == ChannelState::kClosing) reset_when_drained(id, *channel);
  }
}

void Channels::reset_when_drained(ChannelId id, Channel& channel) {
  if (channel.reset_sent || channel.buffered > 0) return;
  // The buffered count alone is not enough, since control and empty messages add 0 to it.
  for (const Queued& queued : queue_) {
    if (queued.channel == id) return;  // an ACK or OPEN still waits
  }
  port_.reset(*channel.stream);
  channel.reset_sent = true;
  // This destroys the channel, so no caller may touch its reference after this method returns.
  if (channel.peer_reset) finish(id);
}

void Channels::finish(ChannelId id) {
  const auto found = channels_.find(id);
  if (found == channels_.end()) return;
  // Frees the id for free_stream(); a channel never announced has none.
  if (found->second.stream) by_stream_.erase(*found->second.stream);
  channels_.erase(found);
  events_.push_back({ChannelEvent::Kind::kClosed, id, {}, false, {}});
}

void Channels::refuse_stream(std::uint16_t stream) {
  // A stream id past our count has no outgoing side to reset.
  if (stream < streams_) port_.reset(stream);
}

}  // namespace direct::assoc
