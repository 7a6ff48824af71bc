// A data channel as a byte stream, and its copy to and from TCP.
#include "direct/link/channel_io.hpp"

#include <array>
#include <chrono>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime.hpp"
#include "direct/direct.hpp"

namespace direct::connect {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// Bytes of a relayed peer connection count against the allowance; so do bytes
// while no pair is selected.
void charge(std::optional<Metering>& metering, allowance::Meter& meter, std::size_t bytes) {
  if (!metering || bytes == 0) return;
  const auto relayed = metering->peer->relayed();
  if (!relayed || *relayed) meter.charge(*metering->app, bytes);
}

}  // namespace

ChannelIo::ChannelIo(std::shared_ptr<DataChannel> channel, const asio::any_io_executor& executor)
    : channel_(std::move(channel)), signal_(executor), room_(executor) {}

ChannelIo::~ChannelIo() {
  if (holding_) channel_->hold_reading(false);
}

std::shared_ptr<ChannelIo> ChannelIo::create(std::shared_ptr<DataChannel> channel,
                                             const asio::any_io_executor& executor) {
  std::shared_ptr<ChannelIo> io(new ChannelIo(channel, executor));
  std::weak_ptr<ChannelIo> weak_io = io;
  std::weak_ptr<DataChannel> weak_channel = channel;
  channel->on_message = [weak_io, weak_channel](bool binary, std::vector<std::uint8_t> message) {
    if (const auto live = weak_io.lock()) {
      live->arrived(binary, std::move(message));
    } else if (const auto open = weak_channel.lock()) {
      open->close();  // nobody reads this pipe any more
    }
  };
  channel->on_close = [weak_io] {
    if (const auto live = weak_io.lock()) {
      live->closed_ = true;
      live->inbound_.close();
      live->wake();
    }
  };
  if (channel->is_closed()) {
    io->closed_ = true;
    io->inbound_.close();
  }
  return io;
}

// Once the channel is being closed for a broken frame or an overflow, nothing
// after that message may reach the stream: its bytes would follow a gap.
void ChannelIo::arrived(bool binary, std::vector<std::uint8_t> message) {
  if (closed_ || broken_) return;
  if (overflow_.empty()) {
    switch (inbound_.push(binary, message)) {
      case PipeInbound::Push::kQueued:
        if (inbound_.queued() >= kPipeQueue) hold(true);
        wake();
        return;
      case PipeInbound::Push::kClose:
        break_off();
        return;
      case PipeInbound::Push::kFull:
        break;
    }
  }
  if (overflow_.size() >= kPipeOverflow) {
    break_off();  // a peer that does not wait for us
    return;
  }
  overflow_.emplace_back(binary, std::move(message));
  hold(true);
}

void ChannelIo::break_off() {
  broken_ = true;
  overflow_.clear();
  hold(false);
  channel_->close();
}

void ChannelIo::hold(bool held) {
  if (holding_ == held) return;
  holding_ = held;
  channel_->hold_reading(held);
}

// Moves waiting messages into the queue as it makes room, in order, and lets
// the connection read again once the queue is half empty.
void ChannelIo::refill() {
  while (!overflow_.empty()) {
    auto& [binary, message] = overflow_.front();
    const auto pushed = inbound_.push(binary, message);
    if (pushed == PipeInbound::Push::kFull) return;
    if (pushed == PipeInbound::Push::kClose) {
      break_off();
      return;
    }
    overflow_.pop_front();
  }
  if (holding_ && inbound_.queued() <= kPipeQueue / 2) hold(false);
}

void ChannelIo::wake() {
  woken_ = true;
  signal_.cancel();
}

asio::awaitable<void> ChannelIo::wait_wake() {
  woken_ = false;
  signal_.expires_at(asio::steady_timer::time_point::max());
  boost::system::error_code error;
  co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, error));
  // Cancelled without a wake: the task itself is being cancelled.
  if (!woken_) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> ChannelIo::wait_open() {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    if (channel_->is_open()) co_return;
    if (channel_->is_closed()) throw Error("Stream closed");
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Fault::deadline("The data channel did not open in time");
    }
    co_await core::sleep_for(10ms);
  }
}

asio::awaitable<void> ChannelIo::send(std::span<const std::uint8_t> bytes) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (channel_->buffered() > kPipeSendBuffer) {
    if (!channel_->is_open()) throw Error("Stream closed");
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Fault::deadline("The data channel did not take the bytes in time");
    }
    // Looks again after 5 ms at the latest, and as soon as the buffer has
    // gone down far enough.
    room_.expires_after(5ms);
    channel_->when_buffered_at_most(kPipeSendBuffer, [weak = weak_from_this()] {
      if (const auto live = weak.lock()) live->room_.cancel();
    });
    boost::system::error_code ignored;
    co_await room_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (!channel_->send(true, pipe_message(bytes))) throw Error("Stream closed");
}

asio::awaitable<void> ChannelIo::to_channel(asio::ip::tcp::socket& tcp,
                                            std::optional<Metering>& metering,
                                            allowance::Meter& meter) {
  std::vector<std::uint8_t> buffer(kPipeChunk);
  for (;;) {
    boost::system::error_code error;
    const std::size_t read = co_await tcp.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error && error != asio::error::eof) throw boost::system::system_error(error);
    charge(metering, meter, read);
    co_await send(std::span(buffer.data(), read));
    if (read == 0) break;
  }
  tcp_finished_ = true;
  wake();
}

asio::awaitable<void> ChannelIo::to_tcp(asio::ip::tcp::socket& tcp,
                                        std::optional<Metering>& metering,
                                        allowance::Meter& meter) {
  bool finished = false;
  asio::steady_timer limit(co_await asio::this_coro::executor);
  for (;;) {
    refill();
    auto next = inbound_.take();
    refill();
    using Kind = PipeInbound::Next::Kind;
    if (next.kind == Kind::kClosed && !(finished && tcp_finished_)) {
      throw Error("Encrypted stream closed");
    }
    if (finished && tcp_finished_) co_return;
    if (next.kind == Kind::kNothing || finished) {
      co_await wait_wake();
      continue;
    }
    charge(metering, meter, next.data.size());
    if (next.kind == Kind::kEnd) {
      tcp.shutdown(asio::ip::tcp::socket::shutdown_send);
      finished = true;
      continue;
    }
    // The limit's wait ends without an exception when the write wins: one
    // exception per message would cost more than the write.
    limit.expires_after(30s);
    boost::system::error_code waited;
    const auto written =
        co_await (asio::async_write(tcp, asio::buffer(next.data), asio::use_awaitable) ||
                  limit.async_wait(asio::redirect_error(asio::use_awaitable, waited)));
    if (written.index() == 1)
      throw Fault::deadline("The TCP connection did not take the bytes in time");
  }
}

asio::awaitable<void> ChannelIo::bridge(asio::ip::tcp::socket tcp,
                                        std::optional<Metering> metering) {
  const auto self = shared_from_this();
  allowance::Meter meter;  // one for both directions
  co_await (to_channel(tcp, metering, meter) && to_tcp(tcp, metering, meter));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (channel_->buffered() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Fault::deadline("The data channel did not drain in time");
    }
    co_await core::sleep_for(5ms);
  }
}

}  // namespace direct::connect
