/*
 * Answers a browser's calls arriving as text messages on a data channel. The handlers set up by
 * `listen` put each message into a bounded queue, and `serve` takes them out, parses a request and
 * hands it to `respond`, which checks it, signs in for that one call, runs the router and sends a
 * head, the body chunks and an end message. While a response runs, `Stream` reads credits from the
 * same queue, so `serve` must not read it until `respond` has returned. The queue has no lock:
 * both of its ends rely on running on the channel's executor and wake each other by cancelling
 * timers.
 */
#include "direct/link/browser.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "core/crypto.hpp"
#include "core/http/router.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "direct/direct.hpp"
#include "direct/signal/record.hpp"

namespace direct::browser {

namespace asio = boost::asio;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The order counts as well as the names, because a message may also be an array of values in field
// order.
constexpr std::string_view kRequestKeys[] = {"method", "path", "body", "range", "request"};
constexpr std::string_view kCreditKeys[] = {"request", "op"};
// The four response headers a browser is shown, in this order.
constexpr std::string_view kHeadHeaders[] = {"accept-ranges", "content-length", "content-range",
                                             "content-type"};
constexpr auto kWritableLimit = 30s;
// Applies to each wait for a credit, not to the whole response, so a long stream may run far
// beyond it.
constexpr auto kCreditLimit = 600s;
constexpr auto kV1RequestLimit = 15s;
// The longest silence between two requests; every entry taken, even a stray credit, starts it
// afresh.
constexpr auto kV2RequestLimit = 600s;
constexpr auto kV1CloseLimit = 10s;
constexpr std::size_t kRangeShortest = 6;
constexpr std::size_t kRangeLongest = 100;

// Request and credit identities both pass through here, so `Stream::credit` can compare them as
// plain strings.
std::string uuid_of(const std::string& text, std::string_view what) {
  auto uuid = core::uuid_text(text);
  if (!uuid) throw Error("invalid UUID in `" + std::string(what) + "`");
  return std::move(*uuid);
}

// Bytes from 0x80 up fail whether `char` is signed (they are negative) or unsigned (they exceed
// 0x7E). An empty value passes.
bool visible(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Gives an explicit null, so the head and end messages have a `request` key even for a call
// without an identity.
Json request_value(const std::optional<std::string>& request) {
  return request ? Json(*request) : Json(nullptr);
}

// Sleeps on a timer of the coroutine's executor.
// Whether the coroutine was asked to stop.
asio::awaitable<void> stop_if_cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// A wait for an event that another coroutine of the same executor signals by
// cancelling the timer, which wakes every waiter; also returns when the timer
// expires.
asio::awaitable<void> wait_signal(asio::steady_timer& timer) {
  // A signal and a cancelled coroutine both end the wait with the same error, so the error says
  // nothing; the cancellation state checked afterwards tells them apart.
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_await stop_if_cancelled();
}

// Does nothing when the channel is already destroyed. Exceptions are swallowed because `serve`
// calls this outside its try block and a handler has nobody to report to.
void close_quietly(const std::weak_ptr<Channel>& weak) {
  if (auto channel = weak.lock()) {
    try {
      channel->close();
    } catch (...) {
    }
  }
}

// The device session of one call, removed whatever way the call ends.
class DeviceSession {
 public:
  // Keeps a reference, so the App must outlive this object; in `respond` the `caller` parameter
  // holds it for the whole coroutine. The key is the digest of the cookie's value, not the value
  // itself.
  DeviceSession(App& app, std::string key) : app_(app), key_(std::move(key)) {}
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;
  ~DeviceSession() {
    auto sessions = app_.sessions.lock();
    sessions->erase(key_);
  }

 private:
  App& app_;
  std::string key_;
};

// Filters length and characters only and leaves the numbers to whoever handles the request:
// "bytes=0-499" passes, and so does a bare "bytes=" at exactly 6 characters, while "bytes=0-1,5-9"
// is refused for its comma.
void check_range(const std::string& range) {
  const bool fits = range.size() >= kRangeShortest && range.size() <= kRangeLongest &&
                    range.starts_with("bytes=") &&
                    std::all_of(range.begin(), range.end(), [](char c) {
                      return (c >= '0' && c <= '9') || c == '-' || c == '=' || c == 'b' ||
                             c == 'e' || c == 's' || c == 't' || c == 'y';
                    });
  if (!fits) throw Error("Invalid range");
}

// Turns a browser call into the request the router takes. The cookie comes from the session made
// for this call, and of the headers only the range is the browser's own choice.
core::http::Request in_process(const BrowserRequest& call, const std::string& cookie) {
  core::http::Request request;
  request.method = boost::beast::http::string_to_verb(call.method);
  if (request.method == boost::beast::http::verb::unknown) throw Error("Invalid request method");
  // A target is visible ASCII (and the text the allowlist let through above it).
  if (std::any_of(call.path.begin(), call.path.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; })) {
    throw Error("Invalid request target");
  }
  request.method_text = call.method;
  core::http::set_target(request, call.path);
  request.headers.set(boost::beast::http::field::cookie, cookie);
  request.headers.set(boost::beast::http::field::content_type, "application/json");
  if (call.range) {
    check_range(*call.range);
    request.headers.set(boost::beast::http::field::range, *call.range);
  }
  request.body = call.body;
  request.remote = true;
  return request;
}

// One response's chunks under credits.
class Stream {
 public:
  // The caller, the call and the inbound queue are kept by reference, so a `Stream` must not
  // outlive the `respond` that made it.
  Stream(Caller& caller, const BrowserRequest& call, std::shared_ptr<Channel> channel,
         Inbound& inbound, Version version)
      : caller_(caller),
        call_(call),
        channel_(std::move(channel)),
        inbound_(inbound),
        version_(version) {}

  // Counts payload bytes only; v2 chunk headers are left out.
  std::uint64_t total() const { return total_; }
  bool cancelled() const { return cancelled_; }

  // Sends one data frame as chunks; false once the browser cancelled.
  asio::awaitable<bool> frame(std::string_view data) {
    // The v2 header counts towards the message limit, leaving 16384 - 20 = 16364 bytes of payload.
    // A 40000-byte frame thus goes out as 16364, 16364 and 7272 bytes and uses three credits; an
    // empty frame uses none.
    const std::size_t chunk =
        version_ == Version::kV2 ? kMessageLimit - kChunkHeader : kMessageLimit;
    while (!data.empty()) {
      const std::string_view payload = data.substr(0, chunk);
      data.remove_prefix(payload.size());
      // The credit is taken before anything is charged or sent, so a cancel stops the stream at a
      // chunk boundary.
      const bool granted = co_await credit();
      if (!granted) {
        cancelled_ = true;
        co_return false;
      }
      co_await send(payload);
    }
    co_return true;
  }

 private:
  // Waits for the browser's next credit: true for one more chunk, false when it
  // cancels.
  asio::awaitable<bool> credit() {
    while (true) {
      const std::optional<std::string> entry = co_await inbound_.next(kCreditLimit);
      if (!entry) throw Error("Browser stopped reading");
      if (version_ == Version::kV1) {
        // v1 has no cancel: anything but "next" ends the call with an error, including the empty
        // entry queued when the channel closes.
        if (*entry != "next") throw Error("Invalid stream credit");
        co_return true;
      }
      // A new request sent while a response is still running also lands here, is refused as a
      // credit and so ends the channel. The identity read below exists because `respond` refuses
      // v2 calls without one.
      const Credit credit = read_credit(*entry);
      // A credit for another (finished) request has no effect.
      if (credit.request != *call_.request) continue;
      co_return credit.op == CreditKind::kNext;
    }
  }

  // Approval is checked again for every chunk, so a grant withdrawn in the middle of a stream
  // stops it at the next chunk. The check returns nothing; it can refuse only by throwing.
  asio::awaitable<void> send(std::string_view payload) {
    auto recheck = [app = caller_.app, device = caller_.device, key = caller_.device_key] {
      connect::approved(*app, device, key);
    };
    co_await core::blocking(recheck);
    // The function may be empty, hence the first test. It is asked for each chunk because the
    // link's route can change during a stream, and only relayed chunks are charged.
    if (caller_.relayed && caller_.relayed()) {
      // A chunk covered by the meter's reservation is charged on the spot; otherwise the charge
      // goes through `core::blocking`. Capturing `this` there holds because this coroutine waits
      // for the result.
      if (meter_.reserved() >= payload.size()) {
        meter_.charge(*caller_.app, payload.size());
      } else {
        auto charge = [this, app = caller_.app, bytes = payload.size()] {
          meter_.charge(*app, bytes);
        };
        co_await core::blocking(charge);
      }
    }
    // Comes after the other waits, since the channel may have closed or its buffer filled during
    // them.
    co_await writable(channel_);
    if (version_ == Version::kV1) {
      channel_->send(Channel::Kind::kBinary, payload);
    } else {
      std::string message;
      message.reserve(kChunkHeader + payload.size());
      const auto header = chunk_header(*call_.request, counter_);
      message.append(reinterpret_cast<const char*>(header.data()), header.size());
      message.append(payload);
      channel_->send(Channel::Kind::kBinary, message);
    }
    // Added after the send, so a chunk the channel refused by throwing is not counted.
    total_ += payload.size();
    if (version_ == Version::kV2) {
      // The chunk numbered 4294967295 still goes out; the stream then ends with this error rather
      // than wrap to 0 and repeat a number.
      if (counter_ == std::numeric_limits<std::uint32_t>::max()) throw Error("Stream too long");
      ++counter_;
    }
  }

  Caller& caller_;
  const BrowserRequest& call_;
  std::shared_ptr<Channel> channel_;
  Inbound& inbound_;
  Version version_;
  std::uint32_t counter_ = 0;
  bool cancelled_ = false;
  std::uint64_t total_ = 0;
  allowance::Meter meter_;
};

}  // namespace

// Shared by the channel's handlers and the `Inbound`. Each end can go first, so the two flags tell
// the other one, and shared ownership keeps the queue alive until both are gone.
struct Queue {
  explicit Queue(const asio::any_io_executor& executor)
      : arrival(executor), space(executor, asio::steady_timer::time_point::max()) {}

  std::deque<std::string> entries;
  bool receiver = true;       // the receiving end exists
  bool senders_gone = false;  // the channel dropped its handlers
  // Cancelled when an entry arrives or the senders go; one waiter, the receiver,
  // which sets its own deadline.
  asio::steady_timer arrival;
  // Cancelled when an entry is taken or the receiver goes; the message and close
  // handlers may both wait on it.
  asio::steady_timer space;
};

namespace {

// Held by the channel's handlers: its end is the end of every sender.
struct Senders {
  // Both handlers, and any `put` still running, share one of these, so the destructor runs only
  // when the last of them is gone.
  explicit Senders(std::shared_ptr<Queue> queue) : queue(std::move(queue)) {}
  Senders(const Senders&) = delete;
  Senders& operator=(const Senders&) = delete;
  ~Senders() {
    // The flag is set before the wake, so the receiver finds it on resuming. Entries already
    // queued are still delivered first.
    queue->senders_gone = true;
    queue->arrival.cancel();
  }
  std::shared_ptr<Queue> queue;
};

// Puts one entry into the queue, waiting for room; false when the receiving
// end is gone.
asio::awaitable<bool> put(std::shared_ptr<Senders> senders, std::string entry) {
  Queue& queue = *senders->queue;
  // A loop, because a freed place wakes every waiter. With 32 entries and both handlers waiting,
  // one removal leaves 31; the first to resume fills the place and the other waits again.
  while (queue.receiver && queue.entries.size() >= kQueueLength) {
    co_await wait_signal(queue.space);
  }
  // The wait may have ended because the receiver went, not because there was room.
  if (!queue.receiver) co_return false;
  queue.entries.push_back(std::move(entry));
  queue.arrival.cancel();
  co_return true;
}

}  // namespace

// Any label without the v2 prefix counts as v1, even one without the v1 prefix.
Version version_of(std::string_view label) {
  return label.starts_with(kV2Prefix) ? Version::kV2 : Version::kV1;
}

// Only the form is checked here: a missing body becomes empty, and a missing identity is accepted
// because v1 calls may lack one. `respond` decides whether the call is allowed.
BrowserRequest read_request(std::string_view text) {
  const Json value = signal::parse(text);
  const signal::Record record(value, kRequestKeys, "struct BrowserRequest");
  BrowserRequest request;
  request.method = record.text("method");
  request.path = record.text("path");
  request.body = record.optional_text("body").value_or("");
  request.range = record.optional_text("range");
  if (auto uuid = record.optional_text("request")) request.request = uuid_of(*uuid, "request");
  return request;
}

// `serve` also uses this as a test, taking a thrown Error to mean that the text is not a credit.
Credit read_credit(std::string_view text) {
  const Json value = signal::parse(text);
  const signal::Record record(value, kCreditKeys, "struct Credit");
  Credit credit;
  credit.request = uuid_of(record.text("request"), "request");
  const std::string op = record.text("op");
  if (op == "next") {
    credit.op = CreditKind::kNext;
  } else if (op == "cancel") {
    credit.op = CreditKind::kCancel;
  } else {
    throw Error("unknown variant `" + op + "`, expected `next` or `cancel`");
  }
  return credit;
}

// The ordered JSON type keeps keys as inserted: headers, request, status. Its plain counterpart
// would sort them.
std::string head_message(const core::http::Response& response,
                         const std::optional<std::string>& request) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const std::string_view name : kHeadHeaders) {
    const auto found = response.headers.find(boost::beast::string_view(name.data(), name.size()));
    if (found == response.headers.end()) {
      // The length a listener would send with the body.
      const bool bodiless =
          response.status < 200 || response.status == 204 || response.status == 304;
      // A missing length is filled in from the body: 12 bytes under status 200 give "12", status
      // 204 gives none, and a stream of unknown length leaves the header out.
      if (name == "content-length" && !bodiless) {
        const std::optional<std::uint64_t> length =
            response.stream ? response.stream_length : response.body.size();
        if (length) headers[std::string(name)] = std::to_string(*length);
      }
      continue;
    }
    const std::string_view value(found->value().data(), found->value().size());
    // Other values are dropped without an error; this also keeps out invalid UTF-8, on which
    // `dump` would throw.
    if (visible(value)) headers[std::string(name)] = value;
  }
  nlohmann::ordered_json head;
  head["headers"] = std::move(headers);
  head["request"] = request_value(request);
  head["status"] = response.status;
  return head.dump();
}

// The `end` key is absent from the head message, so it tells the two kinds of text message apart.
std::string end_message(std::uint64_t bytes, bool cancelled,
                        const std::optional<std::string>& request) {
  nlohmann::ordered_json end;
  end["bytes"] = bytes;
  end["cancelled"] = cancelled;
  end["end"] = true;
  end["request"] = request_value(request);
  return end.dump();
}

std::array<std::uint8_t, kChunkHeader> chunk_header(std::string_view request,
                                                    std::uint32_t counter) {
  std::string digits(request);
  std::erase(digits, '-');
  const auto bytes = core::crypto::from_hex(digits);
  // The size check also guards the copy below, which must fill exactly the first 16 of the 20
  // bytes.
  if (!bytes || bytes->size() != 16) throw Error("Request identity missing");
  std::array<std::uint8_t, kChunkHeader> header{};
  std::copy(bytes->begin(), bytes->end(), header.begin());
  for (int i = 0; i < 4; ++i) {
    // Most significant byte first: a counter of 258 fills bytes 16 to 19 with 0, 0, 1, 2.
    header[16 + i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
  }
  return header;
}

Inbound::Inbound(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

Inbound::~Inbound() {
  queue_->receiver = false;
  queue_->space.cancel();
}

asio::awaitable<std::optional<std::string>> Inbound::next(std::chrono::milliseconds limit) {
  // Fixed once, so wakes that bring no entry do not extend the wait.
  const auto until = asio::steady_timer::clock_type::now() + limit;
  while (true) {
    // Looked at before the senders and the deadline, so an entry already queued is never lost to
    // either.
    if (!queue_->entries.empty()) {
      std::string entry = std::move(queue_->entries.front());
      queue_->entries.pop_front();
      queue_->space.cancel();
      co_return entry;
    }
    if (queue_->senders_gone) co_return std::nullopt;
    if (asio::steady_timer::clock_type::now() >= until) throw Fault::deadline("Timed out");
    // Setting the expiry cancels any wait pending on this timer, so only one coroutine at a time
    // may call `next`.
    queue_->arrival.expires_at(until);
    co_await wait_signal(queue_->arrival);
  }
}

std::unique_ptr<Inbound> listen(const std::shared_ptr<Channel>& channel) {
  auto queue = std::make_shared<Queue>(channel->executor());
  auto senders = std::make_shared<Senders>(queue);
  // The channel owns its handlers; a strong pointer in them would form a cycle and keep the
  // channel alive.
  const std::weak_ptr<Channel> weak = channel;
  channel->on_message(
      [senders, weak](Channel::Kind kind, std::string message) -> asio::awaitable<void> {
        if (kind == Channel::Kind::kBinary || message.size() > kMessageLimit) {
          close_quietly(weak);
          co_return;
        }
        // Waiting here holds the channel back: while the queue is full, the next message is not
        // delivered.
        const bool queued = co_await put(senders, std::move(message));
        if (!queued) close_quietly(weak);
      });
  channel->on_close([senders]() -> asio::awaitable<void> { co_await put(senders, std::string()); });
  return std::make_unique<Inbound>(std::move(queue));
}

asio::awaitable<void> writable(std::shared_ptr<Channel> channel) {
  const auto until = asio::steady_timer::clock_type::now() + kWritableLimit;
  while (true) {
    // Tested on every round, so a channel that closes while its buffer is full fails at once
    // instead of using up the limit.
    if (!channel->open()) throw Error("Browser stream closed");
    // The bound is tested before a send, not after it: a 16384-byte chunk sent at 131071 buffered
    // bytes takes the buffer to 147455.
    if (channel->buffered() < kSendBuffer) co_return;
    if (asio::steady_timer::clock_type::now() >= until) throw Fault::deadline("Timed out");
    co_await core::sleep_for(5ms);
  }
}

asio::awaitable<void> respond(Caller caller, BrowserRequest call, std::shared_ptr<Channel> channel,
                              Inbound& inbound) {
  const Version version = version_of(channel->label());
  // Comes before the approval check and the sign-in, so a refused call creates no session and
  // never reaches the router.
  if (!permitted(call.method, call.path) || call.body.size() > kBodyLimit) {
    throw Error("Browser operation denied");
  }
  if (version == Version::kV2 && !call.request) throw Error("Request identity missing");
  auto recheck = [app = caller.app, device = caller.device, key = caller.device_key] {
    connect::approved(*app, device, key);
  };
  co_await core::blocking(recheck);

  // A device session of the linked device, for this call alone.
  const core::http::Response signed_in = auth::new_session(*caller.app, caller.device);
  const std::string set_cookie(signed_in.headers[boost::beast::http::field::set_cookie]);
  // Keeps only the name and value: "a=b; Path=/" becomes "a=b", and the digest below is taken of
  // "b". Without a semicolon the whole text is kept.
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  const auto equals = cookie.find('=');
  if (equals == std::string::npos) throw Error("Missing session");
  // Constructed before the next check so that the session is removed even if that check throws. It
  // stays until the coroutine ends, covering the whole stream.
  const DeviceSession session(*caller.app, core::digest(cookie.substr(equals + 1)));
  if (!visible(set_cookie)) throw Error("Missing session");

  core::http::Request request = in_process(call, cookie);
  const bool head = request.method == boost::beast::http::verb::head;
  core::http::Response response = co_await caller.router->handle(request);

  co_await writable(channel);
  channel->send(Channel::Kind::kText, head_message(response, call.request));

  // An answer to HEAD carries no body, as on the listeners.
  Stream stream(caller, call, channel, inbound, version);
  // A HEAD call goes straight from head to end message, reporting 0 bytes and needing no credit.
  if (!head) {
    if (response.stream) {
      while (true) {
        std::optional<std::string> data = co_await response.stream->next();
        if (!data) break;
        // An empty piece is not the end of the stream; only a missing one is.
        if (data->empty()) continue;
        const bool more = co_await stream.frame(*data);
        // After a cancel the rest of the body is not read, but the end message still goes out,
        // marked cancelled.
        if (!more) break;
      }
    } else if (!response.body.empty()) {
      co_await stream.frame(response.body);
    }
  }

  co_await writable(channel);
  channel->send(Channel::Kind::kText,
                end_message(stream.total(), stream.cancelled(), call.request));
  if (version == Version::kV1) {
    // The browser reads the end and closes the channel itself.
    const auto until = asio::steady_timer::clock_type::now() + kV1CloseLimit;
    // `serve` closes the channel as soon as this coroutine returns, so the wait gives the browser
    // up to 10 s to close first.
    while (channel->open() && asio::steady_timer::clock_type::now() < until) {
      co_await core::sleep_for(10ms);
    }
  }
}

asio::awaitable<void> serve(Caller caller, std::shared_ptr<Channel> channel,
                            std::unique_ptr<Inbound> inbound) {
  const Version version = version_of(channel->label());
  const std::chrono::milliseconds limit =
      version == Version::kV2 ? kV2RequestLimit : kV1RequestLimit;
  try {
    while (true) {
      const std::optional<std::string> entry = co_await inbound->next(limit);
      if (!entry) throw Error("Browser request missing");
      if (version == Version::kV2) {
        // A credit outside a running response has no effect.
        bool credit = true;
        // Credits are tried first because one can arrive after its response has ended, for
        // instance a cancel that crossed the end message.
        try {
          read_credit(*entry);
        } catch (const Error&) {
          credit = false;
        }
        if (credit) continue;
      }
      BrowserRequest call = read_request(*entry);
      if (version == Version::kV2 && !call.request) throw Error("Request identity missing");
      // Awaited to its end, so requests on one channel never overlap. An error thrown here leaves
      // the loop and ends the channel, not just the one call.
      co_await respond(caller, std::move(call), channel, *inbound);
      if (version == Version::kV1) break;
    }
  } catch (const std::exception&) {
    // The browser sees the channel close; the error is not reported.
  }
  // Reached after a finished v1 call as well as after an error caught above, including the one
  // raised by cancellation.
  close_quietly(channel);
}

}  // namespace direct::browser
