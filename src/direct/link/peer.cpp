// One data-only peer connection: ICE events and datagrams in, the association
// pumped, its events turned into channel and state handlers.
#include "direct/link/peer.hpp"

#include <random>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace direct::connect {

namespace asio = boost::asio;

// Runs one peer connection by moving work between an ICE agent, one association and its data
// channels. Sends, incoming datagrams and a repeating timer feed the association and are followed
// by pump(), which hands the datagrams it produced to the agent and turns its events into handler
// calls. Channels made before the remote description wait in pending_; once the association exists
// they get an id and move to channels_. The connection owns its channels, while a channel points
// back only weakly and must lock peer_ to reach it.
bool DataChannel::send(bool binary, std::span<const std::uint8_t> bytes) {
  const auto peer = peer_.lock();
  if (!peer || state_ != State::kOpen || !peer->association_) return false;
  const bool taken = peer->association_->send(*id_, binary, bytes);
  peer->pump();
  return taken;
}

std::size_t DataChannel::buffered() const {
  const auto peer = peer_.lock();
  if (!peer || !id_ || !peer->association_) return 0;
  return peer->association_->buffered(*id_);
}

void DataChannel::close() {
  if (state_ == State::kClosed) return;
  const auto peer = peer_.lock();
  if (!peer) return;
  // Without an id the channel was never attached, so no closed event will come for it: it leaves
  // pending_ and on_close runs here. An attached channel closes later, when pump() takes its
  // closed event.
  if (!id_) {
    std::erase_if(peer->pending_, [this](const auto& pending) { return pending.get() == this; });
    state_ = State::kClosed;
    if (on_close) on_close();
    return;
  }
  peer->association_->close(*id_);
  peer->pump();
}

void DataChannel::when_buffered_at_most(std::size_t threshold, std::function<void()> room) {
  const auto peer = peer_.lock();
  // With nothing to wait for, the callback runs before this returns. That includes a connection
  // that is gone, which could not call it later.
  if (!peer || state_ == State::kClosed || buffered() <= threshold) {
    room();
    return;
  }
  // Read before on_room_ is overwritten: a channel already waiting is listed in room_waiters_, and
  // replacing its callback must not list it twice.
  const bool waiting = static_cast<bool>(on_room_);
  room_threshold_ = threshold;
  on_room_ = std::move(room);
  if (!waiting) peer->room_waiters_.push_back(weak_from_this());
}

void DataChannel::hold_reading(bool held) {
  // Repeating the same value stops here, so one channel adds at most 1 to the connection's count
  // however often it is held.
  if (held_ == held || state_ == State::kClosed) return;
  const auto peer = peer_.lock();
  if (!peer) return;
  held_ = held;
  peer->count_hold(held ? 1 : -1);
}

// The session id joins two 32-bit draws, the second shifted by 31, so it stays below 2^63.
PeerConnection::PeerConnection(asio::any_io_executor executor)
    : executor_(std::move(executor)),
      identity_(core::tls::DtlsIdentity::generate()),
      gathered_signal_(executor_),
      ticker_(executor_),
      session_id_(std::random_device{}() | std::uint64_t{std::random_device{}()} << 31) {}

std::shared_ptr<PeerConnection> PeerConnection::create(asio::any_io_executor executor,
                                                       const ice::Settings& settings) {
  std::shared_ptr<PeerConnection> peer(new PeerConnection(executor));
  std::weak_ptr<PeerConnection> weak = peer;
  // The agent is made after the shared_ptr because its callback needs a weak reference. A strong
  // one would form a cycle, as the connection owns the agent.
  peer->agent_ = std::make_unique<ice::Agent>(executor, settings, [weak](ice::IceEvent event) {
    if (const auto live = weak.lock()) live->ice_event(std::move(event));
  });
  return peer;
}

PeerConnection::~PeerConnection() {
  // Cleared first because close() can still change the state and pump events, which would call
  // these handlers for an object being destroyed.
  on_state = nullptr;
  on_channel = nullptr;
  close();
}

std::shared_ptr<DataChannel> PeerConnection::create_channel(std::string label) {
  auto channel = std::make_shared<DataChannel>();
  channel->peer_ = weak_from_this();
  channel->label_ = std::move(label);
  // After the end the caller still gets a channel, already closed, and not null.
  if (state_ == PeerState::kFailed || state_ == PeerState::kClosed) {
    channel->state_ = DataChannel::State::kClosed;
  } else if (association_) {
    attach(channel);
    pump();
  } else {
    pending_.push_back(channel);
  }
  return channel;
}

asio::awaitable<std::string> PeerConnection::local_description(bool offer,
                                                               std::chrono::milliseconds limit) {
  // Keeps the connection alive while the coroutine is suspended below.
  const auto self = shared_from_this();
  if (!offer && !remote_set_) throw assoc::Error("An answer needs the offer first");
  if (!agent_ || state_ == PeerState::kClosed) throw assoc::Error("The connection is closed");
  if (offer && !local_setup_) local_setup_ = assoc::Setup::kActpass;
  if (!gathering_) {
    gathering_ = true;
    agent_->gather();
  }
  if (!gathered_) {
    // The timer serves as a signal: it expires after the limit, or ice_event() cancels it once
    // gathering is done. Both outcomes lead on, so the error code is ignored.
    gathered_signal_.expires_after(limit);
    boost::system::error_code ignored;
    co_await gathered_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // Checked again because close() may have run during the wait.
  if (!agent_ || state_ == PeerState::kClosed) throw assoc::Error("The connection is closed");
  assoc::Description description;
  description.session_id = session_id_;
  const auto credentials = agent_->credentials();
  description.ice_ufrag = credentials.ufrag;
  description.ice_pwd = credentials.pwd;
  description.fingerprint = identity_.fingerprint();
  // Has a value by now: an offer got actpass above, and an answer got its role in
  // set_remote_description().
  description.setup = *local_setup_;
  description.max_message_size = assoc::kMessageLimit;
  description.candidates = agent_->candidates();
  co_return assoc::write_description(description);
}

void PeerConnection::set_remote_description(std::string_view sdp) {
  if (remote_set_ || state_ == PeerState::kFailed || state_ == PeerState::kClosed) return;
  // Parsing and the choice of role come before any member changes, so if one throws, a later call
  // can still apply a usable description.
  const assoc::Description remote = assoc::read_description(sdp);
  // A side that has offered keeps its setup. Otherwise this side answers: a remote actpass or
  // passive makes it active, a remote active makes it passive.
  const assoc::Setup local = local_setup_
                                 ? *local_setup_
                                 : (remote.setup == assoc::Setup::kActive ? assoc::Setup::kPassive
                                                                          : assoc::Setup::kActive);
  const bool client = assoc::dtls_client(local, remote.setup);
  local_setup_ = local;
  remote_set_ = true;
  agent_->set_remote({remote.ice_ufrag, remote.ice_pwd}, remote.candidates);
  start_association(remote, client);
  change(PeerState::kConnecting);
}

void PeerConnection::start_association(const assoc::Description& remote, bool dtls_client) {
  dtls_client_ = dtls_client;
  association_ = std::make_unique<assoc::Association>(identity_, dtls_client, remote.fingerprint);
  // Channels can be held before the association exists; the count kept until now is applied here.
  association_->hold_reading(holding_ > 0);
  for (const auto& channel : std::exchange(pending_, {})) attach(channel);
  // The DTLS client starts once both ICE and the association are ready. This covers ICE connecting
  // first, ice_event() the other order, and dtls_started_ keeps it to one start. A server waits
  // for the client's first flight.
  if (ice_connected_ && dtls_client_) {
    dtls_started_ = true;
    association_->start();
  }
  pump();
  schedule_tick();
}

// The channels whose buffered bytes went down far enough, or that closed.
void PeerConnection::notify_room() {
  if (room_waiters_.empty()) return;
  // Callbacks are collected first and run after the sweep, since one may register again and so
  // append to room_waiters_ while it is being walked.
  std::vector<std::function<void()>> calls;
  std::erase_if(room_waiters_, [&calls](const std::weak_ptr<DataChannel>& weak) {
    const auto channel = weak.lock();
    if (!channel || !channel->on_room_) return true;
    // With a threshold of 1000, a channel with 1001 bytes buffered keeps waiting and one with 1000
    // is called.
    if (!channel->is_closed() && channel->buffered() > channel->room_threshold_) return false;
    calls.push_back(std::exchange(channel->on_room_, nullptr));
    return true;
  });
  for (const auto& call : calls) call();
}

void PeerConnection::count_hold(int change) {
  // The count is unsigned and the change may be -1, so the sum is done in a signed type.
  holding_ = static_cast<std::size_t>(static_cast<long>(holding_) + change);
  if (!association_) return;
  association_->hold_reading(holding_ > 0);
  if (holding_ == 0) pump();  // what waits in SCTP comes now
}

// Needs association_ to exist, as the id comes from it.
void PeerConnection::attach(const std::shared_ptr<DataChannel>& channel) {
  const auto id = association_->open(channel->label_);
  channel->id_ = id;
  channels_[id] = channel;
}

void PeerConnection::close() {
  if (association_ && !association_->down()) {
    association_->close();
    pump();
  }
  // The list is emptied before the handlers run, so a handler that reaches pending_ cannot disturb
  // this loop.
  for (const auto& channel : std::exchange(pending_, {})) {
    channel->state_ = DataChannel::State::kClosed;
    if (channel->on_close) channel->on_close();
  }
  if (agent_) agent_->close();
  ticker_.cancel();
  gathered_signal_.cancel();
  change(PeerState::kClosed);
}

void PeerConnection::ice_event(ice::IceEvent event) {
  switch (event.kind) {
    case ice::IceEvent::Kind::kGathered:
      // Set before the cancel, so that a later local_description() does not wait at all.
      gathered_ = true;
      gathered_signal_.cancel();
      break;
    case ice::IceEvent::Kind::kConnected:
      ice_connected_ = true;
      if (association_ && dtls_client_ && !dtls_started_) {
        dtls_started_ = true;
        association_->start();
        pump();
      }
      break;
    case ice::IceEvent::Kind::kFailed:
      // The state changes before the association closes: failed is final, so a down event taken by
      // pump() cannot turn it into closed.
      change(PeerState::kFailed);
      if (association_ && !association_->down()) {
        association_->close();
        pump();
      }
      break;
    case ice::IceEvent::Kind::kSelected:
      relayed_ = event.relayed;
      break;
    case ice::IceEvent::Kind::kDatagrams:
      // Datagrams that come before the remote description are dropped, as there is no association
      // to take them.
      if (association_) {
        association_->received(event.datagrams);
        pump();
      }
      break;
  }
}

void PeerConnection::pump() {
  // A handler may act on the connection again: what that causes is taken by
  // the loop below, after the events before it.
  if (!association_ || pumping_) return;
  pumping_ = true;
  // Clears the flag on every way out, also when a handler throws; otherwise no later pump() would
  // do anything.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{pumping_};
  for (;;) {
    auto datagrams = association_->take_datagrams();
    auto events = association_->take_events();
    // More is read only when the last round left nothing, so messages already taken reach their
    // handlers before the next batch is polled.
    if (datagrams.empty() && events.empty()) {
      // The next batch of what waits in SCTP, unless a channel holds it back.
      const bool read = association_->poll();
      datagrams = association_->take_datagrams();
      events = association_->take_events();
      if (!read && datagrams.empty() && events.empty()) {
        notify_room();
        return;
      }
    }
    if (agent_) agent_->send(datagrams);
    for (auto& event : events) {
      if (event.kind == assoc::AssocEvent::Kind::kUp) {
        change(PeerState::kConnected);
      } else if (event.kind == assoc::AssocEvent::Kind::kDown) {
        change(PeerState::kClosed);
      } else {
        auto& channel_event = event.channel;
        if (channel_event.kind == assoc::ChannelEvent::Kind::kAnnounced) {
          auto channel = std::make_shared<DataChannel>();
          // Weak, because channels_ holds the channel strongly and a strong reference back would
          // keep both alive.
          channel->peer_ = weak_from_this();
          channel->id_ = channel_event.channel;
          channel->label_ = std::move(channel_event.label);
          channels_[channel_event.channel] = channel;
          if (on_channel) on_channel(channel);
          continue;
        }
        const auto found = channels_.find(channel_event.channel);
        if (found == channels_.end()) continue;
        // A copy of the pointer, so the channel outlives its removal from channels_ and its own
        // handlers.
        const auto channel = found->second;
        switch (channel_event.kind) {
          case assoc::ChannelEvent::Kind::kAnnounced:
            break;
          case assoc::ChannelEvent::Kind::kOpened:
            channel->state_ = DataChannel::State::kOpen;
            if (channel->on_open) channel->on_open();
            break;
          case assoc::ChannelEvent::Kind::kMessage:
            if (channel->on_message) {
              channel->on_message(channel_event.binary, std::move(channel_event.data));
            }
            break;
          case assoc::ChannelEvent::Kind::kClosed:
            // Releases the channel's hold, or the closed channel would keep reading stopped for
            // the others. The pump() inside count_hold() returns at once here, so `found` stays
            // valid.
            if (channel->held_) {
              channel->held_ = false;
              count_hold(-1);
            }
            channel->state_ = DataChannel::State::kClosed;
            channels_.erase(found);
            if (channel->on_close) channel->on_close();
            break;
        }
      }
    }
  }
}

void PeerConnection::schedule_tick() {
  // At most one wait is pending at a time, and none is started once the association is down.
  if (ticking_ || !association_ || association_->down()) return;
  ticking_ = true;
  ticker_.expires_after(assoc::kTick);
  // The weak reference lets the connection be destroyed while the timer is pending.
  ticker_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    const auto peer = weak.lock();
    if (!peer) return;
    // Cleared before schedule_tick() below, which would otherwise return without arming the timer
    // again.
    peer->ticking_ = false;
    if (error || !peer->association_ || peer->association_->down()) return;
    peer->association_->tick();
    peer->pump();
    peer->schedule_tick();
  });
}

void PeerConnection::change(PeerState state) {
  // Failed and closed are final, and a repeated state is not reported twice.
  if (state_ == state || state_ == PeerState::kFailed || state_ == PeerState::kClosed) return;
  state_ = state;
  if (on_state) on_state(state);
}

}  // namespace direct::connect
