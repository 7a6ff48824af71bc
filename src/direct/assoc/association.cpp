// DTLS, SCTP and the data channels of one association, wired together.
#include "direct/assoc/association.hpp"

#include <utility>

namespace direct::assoc {

// Carries data between the layers by hand. Datagrams enter through dtls_, their records go up to
// SCTP, its events go to the channels, and what the channels send comes back down through Port.
// Calls that bring input or change a channel then run pump(), which repeats the trip until a round
// yields no SCTP event and no packet. Results gather in datagrams_ and events_ until the owner
// takes them. Once end() has set down_, pump() runs no more rounds.
bool Association::Port::send(std::uint16_t stream, std::uint32_t ppid,
                             std::span<const std::uint8_t> bytes) {
  return sctp->send(stream, ppid, bytes);
}

void Association::Port::reset(std::uint16_t stream) {
  sctp->reset(stream);
}

Association::Association(const core::tls::DtlsIdentity& identity, bool dtls_client,
                         const core::tls::Digest& peer)
    : dtls_(identity, dtls_client, peer),
      dtls_client_(dtls_client),
      sctp_(std::make_unique<Sctp>()) {
  port_.sctp = sctp_.get();
}

Association::~Association() = default;

void Association::start() {
  dtls_.start();
  pump();
}

void Association::received(std::span<const std::uint8_t> datagram) {
  if (down_) return;
  take_in(datagram);
  pump();
}

void Association::received(std::span<const std::vector<std::uint8_t>> datagrams) {
  if (down_) return;
  for (const auto& datagram : datagrams) take_in(datagram);
  pump();
}

void Association::take_in(std::span<const std::uint8_t> datagram) {
  // Demultiplexed by the first byte: 20 to 63 is DTLS.
  if (datagram.empty() || datagram[0] < 20 || datagram[0] > 63) return;
  dtls_.received(datagram);
}

void Association::tick() {
  if (down_) return;
  if (dtls_due_ && std::chrono::steady_clock::now() >= *dtls_due_) {
    dtls_due_.reset();
    dtls_.timed_out();
  }
  // Shared by the process: it advances the timers by the time since the last tick of any
  // association, so several owners ticking do not make the clock run faster.
  Sctp::tick();
  pump();
}

void Association::close() {
  if (down_) return;
  // The order matters: the ABORT has to pass through DTLS before dtls_.close(), and the datagrams
  // are collected after both.
  sctp_->abort();
  for (auto& packet : sctp_->take_packets()) dtls_.send(packet);
  // Drops the kDown that abort() raised, along with anything else pending; end() reports the
  // closing itself.
  sctp_->take_events();
  dtls_.close();
  for (auto& datagram : dtls_.take_datagrams()) datagrams_.push_back(std::move(datagram));
  end("The data association was closed");
}

ChannelId Association::open(std::string label, std::string protocol) {
  const ChannelId id = channels_.open(std::move(label), std::move(protocol));
  pump();
  return id;
}

bool Association::send(ChannelId channel, bool binary, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMessageLimit) return false;
  const bool taken = channels_.send(channel, binary, bytes);
  pump();
  return taken;
}

void Association::close(ChannelId channel) {
  channels_.close(channel);
  pump();
}

std::vector<std::vector<std::uint8_t>> Association::take_datagrams() {
  return std::exchange(datagrams_, {});
}

std::vector<AssocEvent> Association::take_events() {
  return std::exchange(events_, {});
}

bool Association::poll() {
  if (down_ || held_) return false;
  // A held or ended association reads nothing, so the owner can repeat poll() until it returns
  // false.
  return pump() > 0;
}

void Association::hold_reading(bool held) {
  held_ = held;
}

std::size_t Association::pump() {
  using State = core::tls::DtlsSession::State;
  // What one call reads is bounded, so that a consumer that holds reading
  // back has at most this much more to keep.
  std::size_t read = 0;
  for (bool moved = true; moved && !down_;) {
    moved = false;
    // Checked before the records are taken below, because records taken while started_ is still
    // false go nowhere.
    if (dtls_.state() == State::kConnected && !started_) {
      started_ = true;
      sctp_->connect();
    }
    if (const auto records = dtls_.take_records(); started_ && !records.empty()) {
      sctp_->received(records);
    }
    // The budget spans all rounds of this call: if the first round read 10 pieces, the second may
    // read 6.
    if (started_ && !held_ && read < kReadBatch) read += sctp_->read(kReadBatch - read);
    for (auto& event : sctp_->take_events()) {
      moved = true;
      switch (event.kind) {
        case SctpEvent::Kind::kUp:
          up_ = true;
          channels_.up(dtls_client_);
          events_.push_back({AssocEvent::Kind::kUp});
          break;
        case SctpEvent::Kind::kMessage:
          channels_.received(event.stream, event.ppid, event.data);
          break;
        case SctpEvent::Kind::kReset:
          channels_.incoming_reset(event.stream);
          break;
        case SctpEvent::Kind::kWritable:
          channels_.writable();
          break;
        case SctpEvent::Kind::kDown:
          break;
      }
      // Stands outside the switch because a break in there would leave only the switch, not the
      // loop over the events.
      if (event.kind == SctpEvent::Kind::kDown) {
        end("The data association ended");
        break;
      }
    }
    // Moved only after the round's SCTP events, so kUp stands in events_ before the kOpened of
    // channels that waited for it.
    for (auto& event : channels_.take_events()) {
      events_.push_back({AssocEvent::Kind::kChannel, std::move(event)});
    }
    for (const auto& packet : sctp_->take_packets()) {
      moved = true;
      dtls_.send(packet);
    }
    if (dtls_.state() == State::kFailed) {
      end(dtls_.error());
    } else if (dtls_.state() == State::kClosed) {
      end("The peer closed the encrypted connection");
    }
  }
  for (auto& datagram : dtls_.take_datagrams()) datagrams_.push_back(std::move(datagram));
  const auto left = dtls_.timeout();
  dtls_due_ = left ? std::optional(std::chrono::steady_clock::now() + *left) : std::nullopt;
  return read;
}

void Association::end(std::string why) {
  if (down_) return;
  down_ = true;
  // Closing the channels first puts their last messages and kClosed events ahead of kDown, which
  // stays the final entry.
  channels_.down();
  for (auto& event : channels_.take_events()) {
    events_.push_back({AssocEvent::Kind::kChannel, std::move(event)});
  }
  events_.push_back({AssocEvent::Kind::kDown, {}, std::move(why)});
}

}  // namespace direct::assoc
