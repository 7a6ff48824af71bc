#include "core/http/connection.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "core/http/http2.hpp"
#include "core/http/writer.hpp"

namespace core::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

using Socket = asio::ip::tcp::socket;

namespace {

constexpr auto kHeaderTimeout = 30s;  // from the end of the last answer to a whole header
constexpr auto kBodyTimeout = 60s;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// The read buffer holds only what the parser has not consumed yet: a header, a
// chunk-size line or the trailer section, which Beast counts against no limit
// of its own. Its bound is what bounds the trailers (and keeps every field far
// below the size at which Beast's field store throws).
constexpr std::size_t kBufferLimit = 2 * kHeaderLimit;
// The longest the connection's timer waits before it looks at the deadline
// again, so that a deadline set later never needs the timer re-armed.
constexpr auto kTimerPeriod = 30s;

bool cancelled_error(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

bool is_parse_error(const boost::system::error_code& error) {
  return error.category() ==
             beast::http::make_error_code(beast::http::error::bad_method).category() &&
         error != beast::http::error::end_of_stream && error != beast::http::error::partial_message;
}

// What the peer watch finds once the socket turned readable.
enum class Readable { kMore, kHungUp, kNothingYet };

Readable look(Connection& connection) {
  if (connection.tls) {
    // The session reads what arrived: a record of data is the next request, a
    // close_notify or the end of the stream a hang-up.
    switch (connection.tls->peek().status) {
      case tls::Status::kDone:
      case tls::Status::kWantWrite:
        return Readable::kMore;
      case tls::Status::kWantRead:
        return Readable::kNothingYet;
      case tls::Status::kClosed:
      case tls::Status::kFailed:
        return Readable::kHungUp;
    }
  }
  char byte = 0;
  const ssize_t peeked =
      ::recv(connection.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked > 0) return Readable::kMore;
  if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return Readable::kNothingYet;
  }
  return Readable::kHungUp;
}

// While a request is handled nothing else reads the socket: it becomes readable
// only when the client sends more (a pipelined request) or hangs up. A hang-up
// cancels the handler, so that its work (a child process, a queued image job, a
// lookup waiting for its gate) ends with it.
void watch_peer(std::shared_ptr<Connection> connection, std::uint64_t request) {
  auto& socket = connection->socket;
  connection->watching = true;
  socket.async_wait(Socket::wait_read, [connection, request](boost::system::error_code error) {
    if (error || connection->handling != request) return;
    switch (look(*connection)) {
      case Readable::kMore:
        return;  // the client sent its next request
      case Readable::kNothingYet:
        watch_peer(connection, request);
        return;
      case Readable::kHungUp:
        connection->signal.emit(asio::cancellation_type::terminal);
        return;
    }
  });
}

// Starts the peer watch once the handler first waits: the watch is queued on the
// connection's strand, which runs it only after the handler's coroutine has
// suspended. A handler that answers without waiting cannot be cancelled anyway,
// and then the watch costs nothing.
void watch_peer_when_waiting(const std::shared_ptr<Connection>& connection, std::uint64_t request) {
  asio::post(connection->socket.get_executor(), [connection, request] {
    if (connection->handling == request) watch_peer(connection, request);
  });
}

// The connection as an HTTP/2 session borrows it: its stream, and deadlines
// for a read and a write that may be in progress at the same time. A read
// waits at most the idle time from the last traffic either way; a write at
// most the write time-out.
template <class Stream>
class LentStream final : public Http2Stream {
 public:
  LentStream(std::shared_ptr<Server::State> state, std::shared_ptr<Connection> connection,
             Stream& stream)
      : state_(std::move(state)), connection_(std::move(connection)), stream_(stream) {}

  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) override {
    read_until_ = Clock::now() + kHeaderTimeout;
    reading_ = true;
    apply();
    auto [error, count] = co_await stream_.async_read_some(buffer, use_tuple);
    reading_ = false;
    read_until_ = Clock::now() + kHeaderTimeout;
    apply();
    co_return error ? 0 : count;
  }

  asio::awaitable<bool> write(asio::const_buffer bytes) override {
    write_until_ = Clock::now() + kWriteTimeout;
    writing_ = true;
    apply();
    auto [error, count] = co_await asio::async_write(stream_, bytes, use_tuple);
    writing_ = false;
    read_until_ = Clock::now() + kHeaderTimeout;  // traffic: the idle time starts again
    apply();
    co_return !error;
  }

  bool stopping() const override { return state_->stopping; }

 private:
  void apply() {
    Clock::time_point deadline = Clock::time_point::max();
    if (reading_) deadline = read_until_;
    if (writing_) deadline = std::min(deadline, write_until_);
    if (deadline == Clock::time_point::max()) {
      expire_never(*connection_);
    } else {
      expire_at(*connection_, deadline);
    }
  }

  std::shared_ptr<Server::State> state_;
  std::shared_ptr<Connection> connection_;
  Stream& stream_;
  bool reading_ = false;
  bool writing_ = false;
  Clock::time_point read_until_{};
  Clock::time_point write_until_{};
};

// Whether the bytes read so far may still be the HTTP/2 preface.
bool may_be_preface(const beast::flat_buffer& buffer) {
  const std::string_view received(static_cast<const char*>(buffer.data().data()), buffer.size());
  const std::size_t compared = std::min(received.size(), kHttp2Preface.size());
  return received.substr(0, compared) == kHttp2Preface.substr(0, compared);
}

template <class Stream>
asio::awaitable<void> serve_requests(std::shared_ptr<Server::State> state,
                                     std::shared_ptr<Connection> connection, Stream& stream,
                                     asio::ip::tcp::endpoint peer) {
  namespace bh = beast::http;
  beast::flat_buffer buffer(kBufferLimit);
  boost::system::error_code ignored;
  std::uint64_t requests = 0;

  {
    // Within the first-byte time (see serve_connection).
    auto [error, count] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
    if (error) co_return;
    buffer.commit(count);
  }
  if (state->protocols.http2_prior_knowledge) {
    while (buffer.size() < kHttp2Preface.size() && may_be_preface(buffer)) {
      auto [error, count] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
      if (error) co_return;
      buffer.commit(count);
    }
    if (may_be_preface(buffer)) {
      connection->idle = false;
      expire_never(*connection);
      std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
      LentStream<Stream> lent(state, connection, stream);
      co_await serve_http2(lent, std::move(received), state->service, peer);
      co_return;
    }
  }

  while (!state->stopping) {
    bh::request_parser<bh::string_body, FieldAllocator<char>> parser;
    parser.header_limit(kHeaderLimit);
    // The body limit is applied after the header, so that an announced length over
    // the limit still gives a request that can be routed (and refused where a
    // handler reads a body).
    parser.body_limit(boost::none);
    connection->idle_since = ticks(Clock::now());
    connection->idle = true;
    expire_after(*connection, kHeaderTimeout);
    // Reads until the parser holds a whole header, as Beast's async_read_header
    // does (the same read sizes, errors and end-of-stream rules), but with one
    // read of the socket per wait and no composed operation around it: this
    // runs for every request.
    boost::system::error_code header_error;
    while (true) {
      if (buffer.size() > 0) {
        buffer.consume(parser.put(buffer.data(), header_error));
        if (header_error != bh::error::need_more) break;
        header_error = {};
      }
      const std::size_t size = beast::read_size(buffer, 65536);
      if (size == 0) {
        header_error = bh::error::buffer_overflow;
        break;
      }
      auto [read_error, count] = co_await stream.async_read_some(buffer.prepare(size), use_tuple);
      buffer.commit(count);
      if (read_error == asio::error::eof) {
        if (parser.got_some()) {
          parser.put_eof(header_error);
        } else {
          header_error = bh::error::end_of_stream;
        }
        break;
      }
      if (read_error) {
        header_error = read_error;
        break;
      }
    }
    connection->idle = false;
    if (header_error) {
      if (header_error == bh::error::header_limit || header_error == bh::error::buffer_overflow) {
        co_await write_plain(*connection, stream, 431, "Request header fields too large");
      } else if (is_parse_error(header_error)) {
        co_await write_plain(*connection, stream, 400, "Bad request");
      }
      break;
    }

    bool too_large = false;
    if (auto announced = parser.content_length(); announced && *announced > kBodyLimit) {
      too_large = true;
    } else if (!parser.is_done()) {
      parser.body_limit(kBodyLimit);
      if (beast::iequals(parser.get()[bh::field::expect], "100-continue")) {
        bh::response<bh::empty_body> proceed{bh::status::continue_, 11};
        bh::response_serializer<bh::empty_body> serializer{proceed};
        const bool written = co_await write_message(*connection, stream, serializer, false);
        if (!written) break;
      }
      expire_after(*connection, kBodyTimeout);
      auto [body_error, body_bytes] = co_await bh::async_read(stream, buffer, parser, use_tuple);
      if (body_error == bh::error::body_limit) {
        too_large = true;
      } else if (body_error == bh::error::buffer_overflow) {
        // A chunk-size line or a trailer section larger than a header may be.
        co_await write_plain(*connection, stream, 431, "Request header fields too large");
        break;
      } else if (body_error) {
        if (is_parse_error(body_error)) {
          co_await write_plain(*connection, stream, 400, "Bad request");
        }
        break;
      }
    }
    expire_never(*connection);

    auto& message = parser.get();
    Request request;
    request.method = message.method();
    request.method_text = std::string(message.method_string());
    set_target(request, std::string(message.target()));
    const bool keep_alive = message.keep_alive() && !too_large;
    // The parsed fields are taken over as they are, in their order, not copied one by one.
    Fields& fields = message;
    request.headers = std::move(fields);
    if (!too_large) request.body = std::move(message.body());
    request.body_too_large = too_large;
    request.peer = peer;
    const bool head = request.method == bh::verb::head;

    connection->handling = ++requests;
    // A pipelined request already in the buffer shows the client is still there.
    if (buffer.size() == 0) watch_peer_when_waiting(connection, requests);
    Response response = co_await state->service(request);
    connection->handling = 0;
    if (connection->watching) {
      connection->watching = false;
      connection->socket.cancel(ignored);  // the peer watch
    }

    const bool reuse = keep_alive && !state->stopping;
    const bool written = co_await write_response(*connection, stream, response, head, reuse);
    if (!written) break;
    if (too_large) {
      co_await linger(*connection);
      break;
    }
    if (!reuse) break;
  }
}

// Runs the TLS handshake within the connection's deadline; false when it
// failed, timed out or was cancelled.
asio::awaitable<bool> handshake(std::shared_ptr<Connection> connection) {
  while (true) {
    const tls::Step step = connection->tls->handshake();
    if (step.status == tls::Status::kDone) co_return true;
    if (step.status != tls::Status::kWantRead && step.status != tls::Status::kWantWrite) {
      co_return false;
    }
    const auto wait =
        step.status == tls::Status::kWantRead ? Socket::wait_read : Socket::wait_write;
    auto [error] = co_await connection->socket.async_wait(wait, use_tuple);
    if (error) co_return false;
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server::State> state,
                                       std::shared_ptr<Connection> connection) {
  auto& socket = connection->socket;
  boost::system::error_code ignored;
  const auto peer = socket.remote_endpoint(ignored);
  // Writes are tried at once and waited for only when the socket is full (see
  // write_buffers); sendfile and the TLS session need the descriptor
  // non-blocking too.
  socket.non_blocking(true, ignored);
  if (ignored) co_return;
  // A new connection must finish its handshake, and then start its request,
  // soon; the header limit applies after.
  const bool secure = state->protocols.tls.has_value();
  connection->deadline =
      Clock::now() + (secure ? state->limits.handshake : state->limits.first_byte);
  arm_timer(connection);
  if (!secure) {
    co_await serve_requests(state, connection, socket, peer);
    co_return;
  }
  connection->tls =
      std::make_unique<tls::ServerSession>(*state->protocols.tls, socket.native_handle());
  const bool secured = co_await handshake(connection);
  if (!secured) co_return;
  expire_after(*connection, state->limits.first_byte);
  TlsStream stream(socket, *connection->tls);
  co_await serve_requests(state, connection, stream, peer);
}

}  // namespace

void arm_timer(const std::shared_ptr<Connection>& connection) {
  const auto now = Clock::now();
  const auto limit = now + kTimerPeriod;
  connection->timer.expires_at(std::min(connection->deadline, limit));
  const std::uint64_t arming = ++connection->arming;
  connection->timer.async_wait([connection, arming](boost::system::error_code error) {
    if (error || arming != connection->arming || connection->closed) return;
    if (Clock::now() < connection->deadline) {
      arm_timer(connection);
      return;
    }
    boost::system::error_code ignored;
    connection->socket.shutdown(Socket::shutdown_both, ignored);
    connection->socket.cancel(ignored);
  });
}

void expire_at(Connection& connection, Clock::time_point deadline) {
  connection.deadline = deadline;
  if (connection.deadline < connection.timer.expiry()) arm_timer(connection.shared_from_this());
}

asio::awaitable<void> run_connection(std::shared_ptr<Server::State> state,
                                     std::shared_ptr<Connection> connection) {
  std::exception_ptr failure;
  try {
    co_await serve_connection(state, connection);
  } catch (...) {
    failure = std::current_exception();
  }
  // The last resort: whatever one connection throws ends that connection only.
  if (failure && !cancelled_error(failure)) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      log_line(std::string("HTTP connection: ") + error.what());
    } catch (...) {
      log_line("HTTP connection: unknown failure");
    }
  }
  boost::system::error_code ignored;
  connection->closed = true;
  connection->timer.cancel();
  if (connection->tls) connection->tls->close();
  connection->socket.shutdown(Socket::shutdown_both, ignored);
  connection->socket.close(ignored);
}

}  // namespace core::http
