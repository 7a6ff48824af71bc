#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/tls.hpp"
#include "direct/assoc/association.hpp"
#include "direct/assoc/sdp.hpp"
#include "direct/ice/agent.hpp"

// A data-only WebRTC peer connection: ICE (libnice) beneath one association
// (DTLS, SCTP, data channels), described by our own SDP. Everything of one
// peer connection runs on one strand, the executor it is made with: its
// methods, its handlers and the tasks of its channels.
namespace direct::connect {

class PeerConnection;

enum class PeerState { kNew, kConnecting, kConnected, kFailed, kClosed };

// One data channel, ours or announced by the other side.
class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  const std::string& label() const { return label_; }
  bool is_open() const { return state_ == State::kOpen; }
  bool is_closed() const { return state_ == State::kClosed; }
  // Queues one message; false when the channel is not open or the message is
  // longer than the other side takes.
  bool send(bool binary, std::span<const std::uint8_t> bytes);
  // The bytes waiting above the association (bufferedAmount).
  std::size_t buffered() const;
  // Calls `room` once, on the strand, when at most `threshold` bytes are
  // buffered or the channel has closed; a later call replaces it.
  void when_buffered_at_most(std::size_t threshold, std::function<void()> room);
  // Closes by stream reset once what is queued has gone; errors are ignored.
  void close();
  // Flow control for a consumer that cannot keep up: while any channel of the
  // connection is held, the connection reads nothing more from the peer, whose
  // sending then stops at SCTP's receive window. Handlers may still see the
  // rest of a batch already read. Closing the channel releases it.
  void hold_reading(bool held);

  // Called on the strand; set them before the channel can open.
  std::function<void()> on_open;
  std::function<void(bool binary, std::vector<std::uint8_t> data)> on_message;
  std::function<void()> on_close;

 private:
  friend class PeerConnection;
  enum class State { kConnecting, kOpen, kClosed };
  std::weak_ptr<PeerConnection> peer_;
  std::optional<assoc::ChannelId> id_;
  std::string label_;
  State state_ = State::kConnecting;
  bool held_ = false;
  std::size_t room_threshold_ = 0;
  std::function<void()> on_room_;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  // `settings.controlling` says whether this side offers. Throws when the ICE
  // agent or the certificate cannot be made.
  static std::shared_ptr<PeerConnection> create(boost::asio::any_io_executor executor,
                                                const ice::Settings& settings);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  const boost::asio::any_io_executor& executor() const { return executor_; }

  // A channel of ours, announced once the association is up.
  std::shared_ptr<DataChannel> create_channel(std::string label);
  // Gathers (once) for at most `limit`, then writes this side's description
  // with every candidate found so far. An answer needs the remote description.
  boost::asio::awaitable<std::string> local_description(bool offer,
                                                        std::chrono::milliseconds limit);
  // Applies the other side's description; throws assoc::Error for one that
  // cannot be used. Only the first call counts.
  void set_remote_description(std::string_view sdp);
  // Ends everything at once: channels close, the ICE agent is released (its
  // TURN allocations with it). The state becomes closed.
  void close();

  PeerState state() const { return state_; }
  // Nothing while no candidate pair is selected; else whether it uses a relay.
  std::optional<bool> relayed() const { return relayed_; }
  // Open channels, ours and theirs.
  std::size_t channel_count() const { return channels_.size(); }

  // Called on the strand with each new state, and with each channel that the
  // other side announces (set its handlers there: it opens right after).
  std::function<void(PeerState)> on_state;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel;

 private:
  friend class DataChannel;
  explicit PeerConnection(boost::asio::any_io_executor executor);

  void ice_event(ice::IceEvent event);
  void start_association(const assoc::Description& remote, bool dtls_client);
  void pump();
  void schedule_tick();
  void change(PeerState state);
  void attach(const std::shared_ptr<DataChannel>& channel);
  void count_hold(int change);
  void notify_room();

  boost::asio::any_io_executor executor_;
  core::tls::DtlsIdentity identity_;
  std::unique_ptr<ice::Agent> agent_;
  std::unique_ptr<assoc::Association> association_;
  std::optional<assoc::Setup> local_setup_;
  bool remote_set_ = false;
  bool dtls_client_ = false;
  bool ice_connected_ = false;
  bool dtls_started_ = false;
  bool gathering_ = false;
  bool gathered_ = false;
  boost::asio::steady_timer gathered_signal_;
  boost::asio::steady_timer ticker_;
  bool ticking_ = false;
  bool pumping_ = false;
  std::size_t holding_ = 0;  // channels that hold reading back
  PeerState state_ = PeerState::kNew;
  std::optional<bool> relayed_;
  std::uint64_t session_id_;
  std::vector<std::shared_ptr<DataChannel>> pending_;  // ours, before the association
  std::map<assoc::ChannelId, std::shared_ptr<DataChannel>> channels_;
  std::vector<std::weak_ptr<DataChannel>> room_waiters_;
};

}  // namespace direct::connect
