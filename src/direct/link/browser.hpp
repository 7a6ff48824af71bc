#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

struct App;
namespace core::http {
class Router;
struct Response;
}  // namespace core::http

// The browser request bridge: a remote browser's API calls, sent as messages on
// a data channel of its link, run in-process through the router as a remote
// device and answered in chunks the browser asks for one at a time.
namespace direct::browser {

constexpr std::string_view kV1Prefix = "tamorix-browser-v1-";
constexpr std::string_view kV2Prefix = "tamorix-browser-v2-";
// Every message either way, chunk header included.
constexpr std::size_t kMessageLimit = 16384;
constexpr std::size_t kChunkHeader = 20;
constexpr std::size_t kBodyLimit = 8192;
constexpr std::size_t kQueueLength = 32;
// The home sends only while less than this waits in the channel's send buffer.
constexpr std::size_t kSendBuffer = 131072;

enum class Version { kV1, kV2 };
Version version_of(std::string_view label);

// Whether a browser on a link may make this call at all: the method and the
// request target as sent, query included.
bool permitted(std::string_view method, std::string_view target);

struct BrowserRequest {
  std::string method;
  std::string path;
  std::string body;
  std::optional<std::string> range;
  std::optional<std::string> request;  // lower-case hyphenated UUID
};

enum class CreditKind { kNext, kCancel };
struct Credit {
  std::string request;  // lower-case hyphenated UUID
  CreditKind op;
};

// Strict readers of the browser's messages (objects, or arrays of the values in
// field order); a refusal throws direct::Error with the reader's message.
BrowserRequest read_request(std::string_view text);
Credit read_credit(std::string_view text);

// The home's messages. `request` is the request's UUID, when it carried one.
std::string head_message(const core::http::Response& response,
                         const std::optional<std::string>& request);
std::string end_message(std::uint64_t bytes, bool cancelled,
                        const std::optional<std::string>& request);
// A v2 chunk's header: the UUID's 16 bytes in network order and the counter.
std::array<std::uint8_t, kChunkHeader> chunk_header(std::string_view request,
                                                    std::uint32_t counter);

// What the bridge needs of a data channel. The handlers and the channel's other
// calls run on its executor; a handler's coroutine completes once its message
// is taken in, and the channel delivers the next message only after that.
class Channel {
 public:
  enum class Kind { kText, kBinary };
  using MessageHandler = std::function<boost::asio::awaitable<void>(Kind, std::string)>;
  using CloseHandler = std::function<boost::asio::awaitable<void>()>;

  virtual ~Channel() = default;
  virtual boost::asio::any_io_executor executor() const = 0;
  virtual const std::string& label() const = 0;
  virtual bool open() const = 0;
  // Bytes queued to send, not yet taken by the transport.
  virtual std::size_t buffered() const = 0;
  // Sends one message; throws when the channel cannot take it.
  virtual void send(Kind kind, std::string_view bytes) = 0;
  // Closes the channel; a close of a closed channel does nothing.
  virtual void close() = 0;
  virtual void on_message(MessageHandler handler) = 0;
  virtual void on_close(CloseHandler handler) = 0;
};

struct Queue;

// The receiving end of a channel's inbound queue: at most kQueueLength text
// messages; an empty entry marks the channel's close. Used on the channel's
// executor.
class Inbound {
 public:
  explicit Inbound(std::shared_ptr<Queue> queue);
  Inbound(const Inbound&) = delete;
  Inbound& operator=(const Inbound&) = delete;
  // Waiting senders give up and close their channel.
  ~Inbound();

  // The next entry; nothing once no sender is left (the channel is gone).
  // Throws a deadline Fault when nothing came within `limit`.
  boost::asio::awaitable<std::optional<std::string>> next(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<Queue> queue_;
};

// Installs the channel's message and close handlers in front of a new queue.
// The handlers hold the channel weakly.
std::unique_ptr<Inbound> listen(const std::shared_ptr<Channel>& channel);

// Waits up to 30 s until the channel's send buffer has room; throws Error
// "Browser stream closed" when the channel is not open, a deadline Fault when
// the time runs out.
boost::asio::awaitable<void> writable(std::shared_ptr<Channel> channel);

// Whether the link runs through a TURN relay now.
using Relayed = std::function<bool()>;

// Where a browser call runs: the home, its router, and the device whose grant
// set up the link.
struct Caller {
  std::shared_ptr<App> app;
  std::shared_ptr<const core::http::Router> router;
  std::string device;
  std::string device_key;
  Relayed relayed;
};

// Runs one call as a signed-in remote device and streams its whole answer under
// credits. Throws the call's error; the device session it made is gone either way.
boost::asio::awaitable<void> respond(Caller caller, BrowserRequest request,
                                     std::shared_ptr<Channel> channel, Inbound& inbound);

// The task of one browser channel: answers its requests one at a time (one on
// v1) until the channel closes, stays silent past its limit or sends something
// that is not a request; then closes the channel. Never throws for the
// channel's own failures.
boost::asio::awaitable<void> serve(Caller caller, std::shared_ptr<Channel> channel,
                                   std::unique_ptr<Inbound> inbound);

}  // namespace direct::browser
