#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "direct/direct.hpp"
#include "direct/link/peer.hpp"
#include "direct/link/pipe.hpp"

struct App;

// A data channel used as a byte stream with an end mark, and the copy between
// it and a TCP connection. Runs on the peer connection's strand.
namespace direct::connect {

// Messages that wait beyond the queue. A full queue holds the connection's
// reading back (the peer then stops at SCTP's receive window), so only the
// rest of a batch already read lands here; past this the channel is closed.
constexpr std::size_t kPipeOverflow = 224;

// Charging relayed bytes to the monthly allowance (home side).
struct Metering {
  std::shared_ptr<App> app;
  std::shared_ptr<PeerConnection> peer;
};

class ChannelIo : public std::enable_shared_from_this<ChannelIo> {
 public:
  // Installs the channel's message and close handlers: call it before the
  // channel can deliver anything.
  // `executor`: the peer connection's strand.
  static std::shared_ptr<ChannelIo> create(std::shared_ptr<DataChannel> channel,
                                           const boost::asio::any_io_executor& executor);
  ~ChannelIo();

  // At most 15 s; "Stream closed" when the channel closed first.
  boost::asio::awaitable<void> wait_open();
  // One pipe message (the end mark for no bytes) once the send buffer holds at
  // most 131072 bytes; at most 30 s in all.
  boost::asio::awaitable<void> send(std::span<const std::uint8_t> bytes);
  // Copies both ways until both ends have finished and the send buffer is empty.
  boost::asio::awaitable<void> bridge(boost::asio::ip::tcp::socket tcp,
                                      std::optional<Metering> metering);

 private:
  ChannelIo(std::shared_ptr<DataChannel> channel, const boost::asio::any_io_executor& executor);
  void refill();
  void arrived(bool binary, std::vector<std::uint8_t> message);
  void break_off();
  void hold(bool held);
  void wake();
  boost::asio::awaitable<void> wait_wake();
  boost::asio::awaitable<void> to_channel(boost::asio::ip::tcp::socket& tcp,
                                          std::optional<Metering>& metering,
                                          allowance::Meter& meter);
  boost::asio::awaitable<void> to_tcp(boost::asio::ip::tcp::socket& tcp,
                                      std::optional<Metering>& metering, allowance::Meter& meter);

  std::shared_ptr<DataChannel> channel_;
  PipeInbound inbound_;
  std::deque<std::pair<bool, std::vector<std::uint8_t>>> overflow_;  // waiting for room
  bool closed_ = false;
  bool broken_ = false;   // being closed for a broken frame or an overflow
  bool holding_ = false;  // the channel holds the connection's reading back
  bool tcp_finished_ = false;
  bool woken_ = false;
  boost::asio::steady_timer signal_;
  boost::asio::steady_timer room_;  // send() waits on it for buffer room
};

}  // namespace direct::connect
