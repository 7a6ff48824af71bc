/*
 * Adapts a peer connection's data channel to the interface that the browser request bridge uses.
 * Data channel callbacks are plain functions while the bridge's handlers are coroutines, so
 * arrivals are queued and one spawned task awaits the handlers in turn. Sends and state queries go
 * straight to the data channel. The queue and its running mark have no lock, so callbacks and task
 * must share the given executor's strand.
 */
#include "direct/link/browser_channel.hpp"

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/tasks.hpp"
#include "direct/direct.hpp"

namespace direct::connect {

namespace asio = boost::asio;

namespace {

class LinkedChannel : public browser::Channel, public std::enable_shared_from_this<LinkedChannel> {
 public:
  LinkedChannel(std::shared_ptr<DataChannel> channel, asio::any_io_executor executor)
      : channel_(std::move(channel)), executor_(std::move(executor)) {}

  // Takes over the data channel's handlers.
  void attach() {
    // The data channel stores these callbacks and this object owns the channel, so a strong
    // pointer would form a cycle. weak_from_this() needs an existing shared_ptr owner, which rules
    // out a call from the constructor.
    const std::weak_ptr<LinkedChannel> weak = weak_from_this();
    channel_->on_message = [weak](bool binary, std::vector<std::uint8_t> data) {
      if (auto self = weak.lock()) {
        self->arrived(Event{binary ? Kind::kBinary : Kind::kText,
                            std::string(data.begin(), data.end()), false});
      }
    };
    channel_->on_close = [weak] {
      // The close takes the same queue as the messages, so it cannot overtake them. Its kind is a
      // filler: drain() checks the close mark first.
      if (auto self = weak.lock()) self->arrived(Event{Kind::kText, std::string(), true});
    };
  }

  asio::any_io_executor executor() const override { return executor_; }
  const std::string& label() const override { return channel_->label(); }
  bool open() const override { return channel_->is_open(); }
  std::size_t buffered() const override { return channel_->buffered(); }
  void send(Kind kind, std::string_view bytes) override {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (!channel_->send(kind == Kind::kBinary, std::span(data, bytes.size()))) {
      throw Error("Browser stream closed");
    }
  }
  void close() override { channel_->close(); }
  void on_message(MessageHandler handler) override { message_ = std::move(handler); }
  void on_close(CloseHandler handler) override { close_ = std::move(handler); }

 private:
  struct Event {
    Kind kind;
    std::string data;
    bool close;
  };

  void arrived(Event event) {
    events_.push_back(std::move(event));
    // The running drain() will reach the new event itself; a second task could overlap handlers
    // whenever one suspends.
    if (draining_) return;
    draining_ = true;
    core::long_tasks().spawn(executor_, drain(shared_from_this()), "Browser channel messages");
  }

  // Hands the events to the bridge one at a time.
  static asio::awaitable<void> drain(std::shared_ptr<LinkedChannel> self) {
    while (!self->events_.empty()) {
      Event event = std::move(self->events_.front());
      self->events_.pop_front();
      if (event.close) {
        // An event whose handler is unset at this point is dropped, not kept for later.
        if (self->close_) co_await self->close_();
      } else if (self->message_) {
        co_await self->message_(event.kind, std::move(event.data));
      }
    }
    // Nothing suspends between the last empty check and this reset, so on the strand no event can
    // slip in between and be left waiting.
    self->draining_ = false;
  }

  std::shared_ptr<DataChannel> channel_;
  asio::any_io_executor executor_;
  MessageHandler message_;
  CloseHandler close_;
  std::deque<Event> events_;
  bool draining_ = false;
};

}  // namespace

std::shared_ptr<browser::Channel> browser_channel(std::shared_ptr<DataChannel> channel,
                                                  const asio::any_io_executor& executor) {
  auto linked = std::make_shared<LinkedChannel>(std::move(channel), executor);
  linked->attach();
  return linked;
}

}  // namespace direct::connect
