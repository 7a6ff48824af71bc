#include "core/http/http2.hpp"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>

#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "core/http/file_body.hpp"
#include "core/http/withdrawn.hpp"
#include "core/text.hpp"

namespace core::http {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Streams a client may have open at once, and handlers that may still run
// (those of reset streams unwind after their stream has gone).
constexpr std::uint32_t kMaxStreams = 100;
constexpr std::size_t kMaxHandlers = 2 * kMaxStreams;
// The header list of one request, counted as HTTP/2 counts it (name, value and
// 32 bytes per field): the same bound as HTTP/1's header.
constexpr std::size_t kHeaderListLimit = 16 * 1024;
// How long a connection may go without a request or an answer moving: with no
// stream open (as HTTP/1's wait for the next header), and with streams open
// (as HTTP/1's body and write time-outs). Handlers at work count against neither.
constexpr auto kIdleTimeout = 30s;
constexpr auto kStallTimeout = 60s;
// How often a connection that waits looks whether the server is stopping.
constexpr auto kStopPoll = 250ms;
// The most output gathered for one write.
constexpr std::size_t kOutputBatch = 64 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kHeaderListAnswer = "Request header fields too large";

using Clock = std::chrono::steady_clock;

// Fields that describe one HTTP/1.1 connection and mean nothing in HTTP/2. The
// library refuses them in requests; they are dropped from answers.
bool connection_specific(std::string_view name) {
  for (const std::string_view field :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (boost::beast::iequals(name, field)) return true;
  }
  return false;
}

bool cancelled_error(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const BodyWithdrawn&) {
    return true;  // cut off on purpose
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void log_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    log_line(std::string("HTTP/2 stream: ") + error.what());
  } catch (...) {
    log_line("HTTP/2 stream: unknown failure");
  }
}

// One stream: the request while it arrives, then its answer while it is sent.
struct Exchange {
  Exchange(std::int32_t stream_id, const asio::any_io_executor& executor)
      : id(stream_id), more(executor, Clock::time_point::max()) {}

  std::int32_t id;
  Request request;
  std::size_t header_bytes = 0;
  bool oversized = false;  // the header list went over the limit
  std::optional<std::string> authority;
  std::optional<std::string> host;
  std::string cookies;
  bool dispatched = false;
  bool closed = false;
  bool running = false;  // its handler has not ended
  asio::cancellation_signal signal;

  // The body as the library takes it: the bytes held, or the rest of a file
  // slice, one chunk of the body at a time.
  std::string bytes;
  std::size_t taken = 0;
  FileSlice slice;
  bool ended = false;       // the body has no more chunks
  asio::steady_timer more;  // wakes the body's producer once the chunk is taken

  bool holding() const { return taken < bytes.size() || slice.length > 0; }
  void want_more() { more.cancel(); }
};

struct Session : std::enable_shared_from_this<Session> {
  Session(Http2Stream& connection, Service handler, asio::ip::tcp::endpoint from,
          asio::any_io_executor on)
      : stream(connection),
        service(std::move(handler)),
        peer(std::move(from)),
        executor(std::move(on)),
        wake(executor, Clock::time_point::max()) {}
  ~Session() {
    if (h2) nghttp2_session_del(h2);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Http2Stream& stream;
  Service service;
  asio::ip::tcp::endpoint peer;
  asio::any_io_executor executor;
  nghttp2_session* h2 = nullptr;
  std::map<std::int32_t, std::shared_ptr<Exchange>> exchanges;
  asio::steady_timer wake;  // wakes the writer
  bool woken = false;
  std::size_t handlers = 0;   // handler coroutines not yet ended
  std::size_t computing = 0;  // of them, those waiting for the service or a body
  Clock::time_point last_progress = Clock::now();
  bool reading = false;
  bool writing = false;
  bool peer_gone = false;
  bool broken = false;  // the library refused the input: nothing more is read
  bool going_away = false;
  bool expired = false;
  asio::cancellation_signal reader_signal;
  asio::cancellation_signal writer_signal;
  asio::steady_timer ended{executor, Clock::time_point::max()};  // wakes serve_http2

  void notify() {
    woken = true;
    wake.cancel();
    ended.cancel();
  }
  Exchange* find(std::int32_t id) {
    const auto found = exchanges.find(id);
    return found == exchanges.end() ? nullptr : found->second.get();
  }
  void reset(std::int32_t id, std::uint32_t code) {
    nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, id, code);
    notify();
  }
};

// Counts a handler as at work (waiting for the service or for its body) for
// as long as it lives.
struct Computing {
  explicit Computing(Session& at) : session(at) { ++session.computing; }
  ~Computing() { --session.computing; }
  Computing(const Computing&) = delete;
  Computing& operator=(const Computing&) = delete;
  Session& session;
};

// Runs a library callback's body: nothing may be thrown into C code, and a
// failure there ends the connection.
template <class Body>
int guarded(Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

Session& session_of(void* user) {
  return *static_cast<Session*>(user);
}

// The provider of an answer's DATA frames: the bytes of the chunk held, read
// from memory or from the file with pread; deferred while the next chunk is
// being produced.
ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                  std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto& exchange = *static_cast<Exchange*>(source->ptr);
  std::size_t count = 0;
  if (exchange.taken < exchange.bytes.size()) {
    count = std::min(length, exchange.bytes.size() - exchange.taken);
    std::memcpy(buffer, exchange.bytes.data() + exchange.taken, count);
    exchange.taken += count;
    if (exchange.taken == exchange.bytes.size()) {
      exchange.bytes = std::string();
      exchange.taken = 0;
    }
  } else if (exchange.slice.length > 0) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, exchange.slice.length));
    ssize_t read = 0;
    do {
      read = ::pread(exchange.slice.descriptor, buffer, want,
                     static_cast<off_t>(exchange.slice.offset));
    } while (read < 0 && errno == EINTR);
    // The file shrank after it was opened: the stream is reset.
    if (read <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    count = static_cast<std::size_t>(read);
    exchange.slice.offset += count;
    exchange.slice.length -= count;
  }
  if (exchange.holding()) return static_cast<ssize_t>(count);
  if (exchange.ended) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  }
  exchange.want_more();
  if (count > 0) return static_cast<ssize_t>(count);
  return NGHTTP2_ERR_DEFERRED;
}

// Submits the answer's HEADERS, and its body's provider when a body follows.
// The content-length is the one HTTP/1 sends; HTTP/2 leaves it out where no
// body may follow (1xx, 204, an empty 304).
void submit_answer(Session& session, Exchange& exchange, Response& response, bool head) {
  // A length and a flag rather than an optional: GCC 12 warns on the optional
  // here in optimised builds although every path sets it.
  bool has_length = !response.stream || response.stream_length.has_value();
  const std::uint64_t length = response.stream ? response.stream_length.value_or(0)
                                               : static_cast<std::uint64_t>(response.body.size());
  const unsigned status = response.status;
  if (status / 100 == 1 || status == 204 || (status == 304 && has_length && length == 0)) {
    has_length = false;
  }

  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(status));
  for (const auto& field : response.headers) {
    std::string name = ascii_lower(field.name_string());
    if (connection_specific(name) || name == "content-length") continue;
    fields.emplace_back(std::move(name), std::string(field.value()));
  }
  if (has_length) fields.emplace_back("content-length", std::to_string(length));
  std::vector<nghttp2_nv> list;
  list.reserve(fields.size());
  for (auto& [name, value] : fields) {
    list.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                              reinterpret_cast<std::uint8_t*>(value.data()), name.size(),
                              value.size(), NGHTTP2_NV_FLAG_NONE});
  }

  const bool body = !head && (response.stream || !response.body.empty());
  nghttp2_data_provider provider{};
  if (body) {
    provider.source.ptr = &exchange;
    provider.read_callback = read_body;
    if (!response.stream) {
      exchange.bytes = std::move(response.body);
      exchange.ended = true;
    }
  }
  if (nghttp2_submit_response(session.h2, exchange.id, list.data(), list.size(),
                              body ? &provider : nullptr) != 0) {
    session.reset(exchange.id, NGHTTP2_INTERNAL_ERROR);
  }
  session.notify();
}

// Waits until the library has taken the chunk held, or the stream has gone.
asio::awaitable<void> until_taken(Exchange& exchange) {
  while (!exchange.closed && exchange.holding()) {
    exchange.more.expires_at(Clock::time_point::max());
    co_await exchange.more.async_wait(use_tuple);
  }
}

// Produces a streamed body one chunk at a time, each once the library has
// taken the one before: at most one chunk is held per stream.
asio::awaitable<void> pump_body(std::shared_ptr<Session> session,
                                std::shared_ptr<Exchange> exchange, Response& response) {
  auto* chunks = response.stream->chunks();
  std::uint64_t produced = 0;
  while (true) {
    co_await until_taken(*exchange);
    if (exchange->closed) co_return;
    std::optional<BodyChunk> chunk;
    {
      const Computing computing(*session);
      if (chunks) {
        chunk = co_await chunks->next_chunk();
      } else {
        std::optional<std::string> bytes = co_await response.stream->next();
        if (bytes) chunk = BodyChunk(std::move(*bytes));
      }
    }
    if (exchange->closed) co_return;
    if (!chunk) {
      // A body shorter than announced ends the stream with an error.
      if (response.stream_length && produced != *response.stream_length) {
        session->reset(exchange->id, NGHTTP2_INTERNAL_ERROR);
        co_return;
      }
      exchange->ended = true;
    } else {
      const std::uint64_t size = std::holds_alternative<std::string>(*chunk)
                                     ? std::get<std::string>(*chunk).size()
                                     : std::get<FileSlice>(*chunk).length;
      if (size == 0) continue;
      // Never more than announced.
      if (response.stream_length && size > *response.stream_length - produced) {
        session->reset(exchange->id, NGHTTP2_INTERNAL_ERROR);
        co_return;
      }
      produced += size;
      if (auto* bytes = std::get_if<std::string>(&*chunk)) {
        exchange->bytes = std::move(*bytes);
        exchange->taken = 0;
      } else {
        exchange->slice = std::get<FileSlice>(*chunk);
      }
    }
    nghttp2_session_resume_data(session->h2, exchange->id);
    session->notify();
    if (exchange->ended) co_return;
  }
}

asio::awaitable<void> handle(std::shared_ptr<Session> session, std::shared_ptr<Exchange> exchange) {
  Response response;
  if (exchange->oversized) {
    response = text(std::string(kHeaderListAnswer), 431);
  } else {
    const Computing computing(*session);
    response = co_await session->service(exchange->request);
  }
  if (exchange->closed) co_return;
  const bool head = exchange->request.method == beast_http::verb::head;
  submit_answer(*session, *exchange, response, head);
  if (response.stream && !head) co_await pump_body(session, exchange, response);
}

// Hands a whole request to its own handler coroutine.
void dispatch(Session& session, const std::shared_ptr<Exchange>& exchange) {
  exchange->dispatched = true;
  exchange->running = true;
  ++session.handlers;
  session.last_progress = Clock::now();
  auto owner = session.shared_from_this();
  asio::co_spawn(session.executor, handle(owner, exchange),
                 asio::bind_cancellation_slot(
                     exchange->signal.slot(), [owner, exchange](std::exception_ptr failure) {
                       exchange->running = false;
                       --owner->handlers;
                       if (failure && !cancelled_error(failure)) {
                         log_failure(failure);
                         if (!exchange->closed) owner->reset(exchange->id, NGHTTP2_INTERNAL_ERROR);
                       }
                       owner->notify();
                     }));
}

// The request's fields once its header list is complete: the authority as the
// Host field, the cookie fields joined as one.
void finish_header(Exchange& exchange) {
  auto& request = exchange.request;
  if (exchange.authority) {
    request.headers.set(beast_http::field::host, *exchange.authority);
  } else if (exchange.host) {
    request.headers.set(beast_http::field::host, *exchange.host);
  }
  if (!exchange.cookies.empty()) request.headers.set(beast_http::field::cookie, exchange.cookies);
  set_target(request, std::move(request.target));
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return guarded([&] {
    auto& session = session_of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // Handlers of reset streams still unwinding: the stream is refused.
    if (session.handlers >= kMaxHandlers) return int{NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE};
    auto exchange = std::make_shared<Exchange>(frame->hd.stream_id, session.executor);
    exchange->request.peer = session.peer;
    session.exchanges.emplace(frame->hd.stream_id, std::move(exchange));
    session.last_progress = Clock::now();
    return 0;
  });
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
              std::size_t name_length, const std::uint8_t* value_data, std::size_t value_length,
              std::uint8_t, void* user) {
  return guarded([&] {
    auto* exchange = session_of(user).find(frame->hd.stream_id);
    if (!exchange || exchange->dispatched) return 0;
    exchange->header_bytes += name_length + value_length + 32;
    if (exchange->header_bytes > kHeaderListLimit && !exchange->oversized) {
      exchange->oversized = true;
      exchange->request.headers = {};
      exchange->cookies = std::string();
    }
    // Trailer fields are counted, not kept.
    if (exchange->oversized || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const std::string_view name(reinterpret_cast<const char*>(name_data), name_length);
    const std::string_view value(reinterpret_cast<const char*>(value_data), value_length);
    auto& request = exchange->request;
    if (name == ":method") {
      request.method_text = std::string(value);
      request.method = beast_http::string_to_verb(value);
    } else if (name == ":path") {
      request.target = std::string(value);
    } else if (name == ":authority") {
      exchange->authority = std::string(value);
    } else if (name.starts_with(':')) {
      // :scheme (and :protocol) say nothing the request needs.
    } else if (name == "host") {
      exchange->host = std::string(value);
    } else if (name == "cookie") {
      if (!exchange->cookies.empty()) exchange->cookies += "; ";
      exchange->cookies += value;
    } else {
      request.headers.insert(name, value);
    }
    return 0;
  });
}

int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                  std::size_t length, void* user) {
  return guarded([&] {
    auto& session = session_of(user);
    auto found = session.exchanges.find(stream_id);
    if (found == session.exchanges.end() || found->second->dispatched) return 0;
    auto& exchange = found->second;
    session.last_progress = Clock::now();
    auto& body = exchange->request.body;
    if (length > kBodyLimit - body.size()) {
      // Over the limit: routed at once without its body, the rest is dropped.
      body = std::string();
      exchange->request.body_too_large = true;
      if (!exchange->oversized) finish_header(*exchange);
      dispatch(session, exchange);
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  });
}

int on_frame_received(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return guarded([&] {
    auto& session = session_of(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto found = session.exchanges.find(frame->hd.stream_id);
    if (found == session.exchanges.end() || found->second->dispatched) return 0;
    auto& exchange = found->second;
    session.last_progress = Clock::now();
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (exchange->oversized) {
        dispatch(session, exchange);
        return 0;
      }
      finish_header(*exchange);
      if (const auto length = exchange->request.header("content-length")) {
        std::uint64_t value = 0;
        const auto* end = length->data() + length->size();
        const auto parsed = std::from_chars(length->data(), end, value);
        if (parsed.ec == std::errc{} && parsed.ptr == end && value > kBodyLimit) {
          exchange->request.body_too_large = true;
          dispatch(session, exchange);
          return 0;
        }
      }
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) dispatch(session, exchange);
    return 0;
  });
}

int on_frame_sent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return guarded([&] {
    auto& session = session_of(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    session.last_progress = Clock::now();
    // Answered before the whole request arrived (a body over the limit): the
    // client is told to stop sending it.
    auto* exchange = session.find(frame->hd.stream_id);
    if (exchange && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
        !nghttp2_session_get_stream_remote_close(session.h2, exchange->id)) {
      nghttp2_submit_rst_stream(session.h2, NGHTTP2_FLAG_NONE, exchange->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  });
}

int on_stream_closed(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  return guarded([&] {
    auto& session = session_of(user);
    auto found = session.exchanges.find(stream_id);
    if (found == session.exchanges.end()) return 0;
    auto exchange = std::move(found->second);
    session.exchanges.erase(found);
    session.last_progress = Clock::now();
    exchange->closed = true;
    // A reset stream, or one cut off with the connection, cancels its handler.
    if (exchange->running) {
      exchange->signal.emit(asio::cancellation_type::terminal);
      exchange->want_more();
    }
    session.notify();
    return 0;
  });
}

// The library's session for a server, with its limits: streams at once, the
// header list, and the floods of SETTINGS, PING and RST_STREAM frames.
nghttp2_session* new_session(Session& session) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return nullptr;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_received);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_sent);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_closed);
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return nullptr;
  }
  nghttp2_option_set_no_closed_streams(options, 1);
  nghttp2_option_set_max_settings(options, 32);
  nghttp2_option_set_max_outbound_ack(options, 1000);
  nghttp2_option_set_max_continuations(options, 8);
  nghttp2_option_set_stream_reset_rate_limit(options, 1000, 33);
  nghttp2_option_set_max_deflate_dynamic_table_size(options, 4096);
  nghttp2_session* h2 = nullptr;
  const int created = nghttp2_session_server_new2(&h2, callbacks, &session, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) return nullptr;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderListLimit},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  if (nghttp2_submit_settings(h2, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    nghttp2_session_del(h2);
    return nullptr;
  }
  return h2;
}

// Feeds received bytes to the library; false once nothing more is to be read.
bool receive(Session& session, const std::uint8_t* data, std::size_t length) {
  const ssize_t taken = nghttp2_session_mem_recv(session.h2, data, length);
  session.notify();
  if (taken < 0) {
    // Input the library cannot go on from (a flood, a bad preface): the
    // connection ends at once, even while a write waits for the peer.
    session.broken = true;
    if (session.writing) session.writer_signal.emit(asio::cancellation_type::terminal);
    return false;
  }
  return nghttp2_session_want_read(session.h2) != 0;
}

asio::awaitable<void> read_frames(std::shared_ptr<Session> session) {
  std::array<std::uint8_t, 16384> buffer{};
  while (true) {
    const std::size_t count = co_await session->stream.read_some(asio::buffer(buffer));
    if (count == 0) {
      session->peer_gone = true;
      break;
    }
    if (!receive(*session, buffer.data(), count)) break;
  }
}

// When the connection times out: never while a handler is at work.
Clock::time_point deadline(const Session& session) {
  if (session.computing > 0) return Clock::time_point::max();
  return session.last_progress + (session.exchanges.empty() ? kIdleTimeout : kStallTimeout);
}

// The writer: sends what the library has to send, and ends the connection
// when the session is over, the peer has gone, or a time-out passed.
asio::awaitable<void> write_frames(std::shared_ptr<Session> owner) {
  auto& session = *owner;
  auto* h2 = session.h2;
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  std::string output;
  while (cancellation.cancelled() == asio::cancellation_type::none && !session.broken) {
    if (!session.going_away && session.stream.stopping()) {
      // No new stream is taken; those taken are answered.
      session.going_away = true;
      nghttp2_submit_goaway(h2, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(h2),
                            NGHTTP2_NO_ERROR, nullptr, 0);
    }
    output.clear();
    bool failed = false;
    while (output.size() < kOutputBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t count = nghttp2_session_mem_send(h2, &data);
      if (count < 0) failed = true;
      if (count <= 0) break;
      output.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(count));
    }
    if (!output.empty()) {
      const bool written = co_await session.stream.write(asio::buffer(output));
      if (!written) break;
      if (!failed) continue;
    }
    if (failed || session.peer_gone || !session.reading) break;
    if (!nghttp2_session_want_read(h2) && !nghttp2_session_want_write(h2)) break;
    if (session.woken) {
      session.woken = false;
      continue;
    }
    const auto now = Clock::now();
    const auto until = deadline(session);
    if (!session.expired && now >= until) {
      // Nothing moved for too long: a last GOAWAY, and the connection ends.
      session.expired = true;
      nghttp2_session_terminate_session(h2, NGHTTP2_NO_ERROR);
      continue;
    }
    // Soon enough to see the server stopping.
    const auto when = session.going_away ? until : std::min(until, now + kStopPoll);
    session.wake.expires_at(when);
    co_await session.wake.async_wait(use_tuple);
  }
}

// Starts one of the session's two I/O coroutines with its own cancellation.
void spawn_io(const std::shared_ptr<Session>& session, asio::awaitable<void> task,
              asio::cancellation_signal& signal, bool Session::*running) {
  session.get()->*running = true;
  asio::co_spawn(
      session->executor, std::move(task),
      asio::bind_cancellation_slot(signal.slot(), [session, running](std::exception_ptr failure) {
        session.get()->*running = false;
        if (failure && !cancelled_error(failure)) log_failure(failure);
        session->notify();
      }));
}

}  // namespace

boost::asio::awaitable<void> serve_http2(Http2Stream& stream, std::string received, Service service,
                                         boost::asio::ip::tcp::endpoint peer) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(stream, std::move(service), std::move(peer), executor);
  session->h2 = new_session(*session);
  if (!session->h2) co_return;

  if (receive(*session, reinterpret_cast<const std::uint8_t*>(received.data()), received.size())) {
    spawn_io(session, read_frames(session), session->reader_signal, &Session::reading);
  }
  received = std::string();
  spawn_io(session, write_frames(session), session->writer_signal, &Session::writing);

  // Once the writer has ended the connection is over: the reader stops, every
  // handler still at work is cancelled, and the session ends once none of them
  // runs. Cancelling serve_http2 ends the writer first.
  bool finishing = false;
  bool cut = false;
  while (session->writing || session->reading || session->handlers > 0) {
    if (!cut && cancellation.cancelled() != asio::cancellation_type::none) {
      cut = true;
      if (session->writing) session->writer_signal.emit(asio::cancellation_type::terminal);
    }
    if (!finishing && !session->writing) {
      finishing = true;
      if (session->reading) session->reader_signal.emit(asio::cancellation_type::terminal);
      for (auto& [id, exchange] : session->exchanges) {
        exchange->closed = true;
        if (exchange->running) {
          exchange->signal.emit(asio::cancellation_type::terminal);
          exchange->want_more();
        }
      }
    }
    session->ended.expires_at(Clock::time_point::max());
    co_await session->ended.async_wait(use_tuple);
  }
}

}  // namespace core::http
