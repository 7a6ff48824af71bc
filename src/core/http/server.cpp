#include "core/http/server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "core/http/file_body.hpp"
#include "core/http/withdrawn.hpp"
#include "core/io_loop.hpp"

namespace core::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

namespace {

constexpr auto kHeaderTimeout = 30s;  // from the end of the last answer to a whole header
constexpr auto kBodyTimeout = 60s;
constexpr auto kWriteTimeout = 60s;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// The read buffer holds only what the parser has not consumed yet: a header, a
// chunk-size line or the trailer section, which Beast counts against no limit
// of its own. Its bound is what bounds the trailers (and keeps every field far
// below the size at which Beast's field store throws).
constexpr std::size_t kBufferLimit = 2 * kHeaderLimit;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 39\r\nConnection: close\r\n\r\nThe home Mac is busy. Try again shortly.";

using Clock = std::chrono::steady_clock;

void set_cloexec(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFD);
  if (flags >= 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

std::int64_t ticks(Clock::time_point when) {
  return when.time_since_epoch().count();
}

// Each connection has one deadline for what it waits on now (the next header,
// a body, a write) and one timer that enforces it. Moving the deadline later
// only stores the time; the timer, when it fires early, waits again until the
// deadline. A timer armed and cancelled around every read and write would cost
// two more completions per operation, each a hand-off between I/O threads.
// When the deadline passes the socket is shut down and its operations
// cancelled, which ends whatever the connection waits on.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(asio::ip::tcp::socket accepted)
      : socket(std::move(accepted)), timer(socket.get_executor()) {}
  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  std::uint64_t arming = 0;  // the timer's current wait; an older one's completion is ignored
  bool closed = false;
  bool watching = false;  // a peer watch is registered for the request being handled
  // Cancels the connection's coroutine and whatever it awaits; emitted on the
  // stream's strand only.
  asio::cancellation_signal signal;
  // Waiting for the next request; written on the stream's strand, read by the
  // acceptor when it looks for a connection to close.
  std::atomic<bool> idle{true};
  std::atomic<std::int64_t> idle_since{ticks(Clock::now())};
  std::uint64_t handling = 0;  // the number of the request being handled, 0 when none
};

// Sends the fixed 503 without waiting and closes: for a connection the server
// cannot take.
void refuse(int descriptor) {
  static_cast<void>(
      ::send(descriptor, kBusyAnswer.data(), kBusyAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
  ::shutdown(descriptor, SHUT_RDWR);
  ::close(descriptor);
}

// The longest the connection's timer waits before it looks at the deadline
// again, so that a deadline set later never needs the timer re-armed.
constexpr auto kTimerPeriod = 30s;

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
    connection->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    connection->socket.cancel(ignored);
  });
}

// Sets the connection's deadline `after` from now, for the wait that follows;
// called on its strand. Time between waits (a handler, a body source that
// computes its next chunk) counts against no deadline: expire_never() ends one.
void expire_after(Connection& connection, Clock::duration after) {
  connection.deadline = Clock::now() + after;
  if (connection.deadline < connection.timer.expiry()) arm_timer(connection.shared_from_this());
}

void expire_never(Connection& connection) {
  connection.deadline = Clock::time_point::max();
}

bool cancelled_error(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Server::State {
  Service service;
  Server::Limits limits;
  mutable std::mutex mutex;
  std::set<std::shared_ptr<Connection>> connections;
  std::atomic<bool> stopping{false};
  asio::ip::tcp::acceptor* acceptor = nullptr;
  std::atomic<ConnectionLoops*> loops{nullptr};
  std::optional<asio::any_io_executor> acceptor_executor;
  // Woken when the last open connection has ended, while serve() runs.
  std::shared_ptr<Wakeup> all_closed;
  // Kept open so that one descriptor can be freed to accept and refuse a
  // connection while the process is out of descriptors.
  int spare = -1;

  ~State() {
    if (spare >= 0) ::close(spare);
  }
};

namespace {

bool is_parse_error(const boost::system::error_code& error) {
  return error.category() ==
             beast::http::make_error_code(beast::http::error::bad_method).category() &&
         error != beast::http::error::end_of_stream && error != beast::http::error::partial_message;
}

// Writes `buffers` at once when the socket takes them, which is the rule for
// answers that fit its send buffer: no completion then passes between threads.
// What does not fit is written by an asynchronous write within the write time-out.
template <class Buffers>
asio::awaitable<bool> write_buffers(Connection& connection, Buffers buffers) {
  boost::system::error_code error;
  const std::size_t done = asio::write(connection.socket, buffers, error);
  if (!error) co_return true;
  if (error != asio::error::would_block && error != asio::error::try_again) co_return false;
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(done);
  expire_after(connection, kWriteTimeout);
  auto [write_error, count] = co_await asio::async_write(connection.socket, rest, use_tuple);
  expire_never(connection);
  co_return !write_error;
}

// The same for a serialised message: its header only when `header_only`.
template <class Serializer>
asio::awaitable<bool> write_message(Connection& connection, Serializer& serializer,
                                    bool header_only) {
  namespace bh = beast::http;
  auto finished = [&serializer, header_only] {
    return header_only ? serializer.is_header_done() : serializer.is_done();
  };
  boost::system::error_code error;
  while (!finished()) {
    bh::write_some(connection.socket, serializer, error);
    if (error) break;
  }
  if (finished()) co_return true;
  if (error != asio::error::would_block && error != asio::error::try_again) co_return false;
  expire_after(connection, kWriteTimeout);
  if (header_only) {
    auto [write_error, count] =
        co_await bh::async_write_header(connection.socket, serializer, use_tuple);
    expire_never(connection);
    co_return !write_error;
  }
  auto [write_error, count] = co_await bh::async_write(connection.socket, serializer, use_tuple);
  expire_never(connection);
  co_return !write_error;
}

asio::awaitable<void> write_plain(Connection& connection, unsigned status, std::string body) {
  beast::http::response<beast::http::string_body> response{static_cast<beast::http::status>(status),
                                                           11};
  response.set(beast::http::field::content_type, "text/plain; charset=utf-8");
  response.set(beast::http::field::connection, "close");
  response.body() = std::move(body);
  response.prepare_payload();
  beast::http::response_serializer<beast::http::string_body> serializer{response};
  co_await write_message(connection, serializer, false);
}

// Reads and drops what the client still sends after a refused body, so that
// closing the socket does not reset the connection before the answer is read.
asio::awaitable<void> linger(Connection& connection) {
  boost::system::error_code ignored;
  connection.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::array<char, 16384> sink{};
  std::size_t total = 0;
  expire_after(connection, 2s);
  while (total < (4u << 20)) {
    auto [error, count] = co_await connection.socket.async_read_some(asio::buffer(sink), use_tuple);
    if (error) break;
    total += count;
  }
}

// The most one sendfile call moves, so that one connection does not keep its
// I/O thread for long.
constexpr std::uint64_t kSendfileStep = 256 * 1024;

// Waits until the socket takes more bytes, for at most the write time-out.
asio::awaitable<bool> wait_writable(Connection& connection) {
  expire_after(connection, kWriteTimeout);
  auto [error] = co_await connection.socket.async_wait(asio::socket_base::wait_write, use_tuple);
  expire_never(connection);
  co_return !error;
}

// Sends a file slice with sendfile on the non-blocking socket. False when the
// peer is gone, the write timed out, or the file ended early (it shrank after
// it was opened).
asio::awaitable<bool> send_slice(Connection& connection, FileSlice slice) {
  auto& socket = connection.socket;
  off_t offset = static_cast<off_t>(slice.offset);
  std::uint64_t left = slice.length;
  while (left > 0) {
    const ssize_t sent = ::sendfile(socket.native_handle(), slice.descriptor, &offset,
                                    static_cast<std::size_t>(std::min(left, kSendfileStep)));
    if (sent > 0) {
      left -= static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent == 0) co_return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    const bool writable = co_await wait_writable(connection);
    if (!writable) co_return false;
  }
  co_return true;
}

// Writes one chunk of a streamed body, framed as a chunk when `chunked`.
asio::awaitable<bool> write_chunk(Connection& connection, BodyChunk chunk, bool chunked) {
  namespace bh = beast::http;
  if (auto* bytes = std::get_if<std::string>(&chunk)) {
    if (chunked) {
      const auto framed = bh::make_chunk(asio::buffer(*bytes));
      const bool written = co_await write_buffers(connection, framed);
      co_return written;
    }
    const auto plain = asio::buffer(*bytes);
    const bool written = co_await write_buffers(connection, plain);
    co_return written;
  }
  const FileSlice slice = std::get<FileSlice>(chunk);
  if (chunked) {
    const bh::chunk_header framing(static_cast<std::size_t>(slice.length));
    const bool written = co_await write_buffers(connection, framing);
    if (!written) co_return false;
  }
  const bool sent = co_await send_slice(connection, slice);
  if (!sent) co_return false;
  if (chunked) {
    const bh::chunk_crlf end_of_chunk;
    const bool written = co_await write_buffers(connection, end_of_chunk);
    co_return written;
  }
  co_return true;
}

std::uint64_t chunk_size(const BodyChunk& chunk) {
  if (const auto* bytes = std::get_if<std::string>(&chunk)) return bytes->size();
  return std::get<FileSlice>(chunk).length;
}

// Writes a whole answer held in memory; the headers are moved, not copied.
asio::awaitable<bool> write_whole(Connection& connection, Response& response, bool head,
                                  bool keep_alive) {
  namespace bh = beast::http;
  bh::response_header<> header(std::move(response.headers));
  header.result(response.status);
  header.version(11);
  bh::response<bh::string_body> message(std::move(header), std::move(response.body));
  message.keep_alive(keep_alive);
  message.prepare_payload();
  bh::response_serializer<bh::string_body> serializer{message};
  const bool written = co_await write_message(connection, serializer, head);
  co_return written;
}

asio::awaitable<bool> write_response(Connection& connection, Response& response, bool head,
                                     bool keep_alive) {
  namespace bh = beast::http;
  if (!response.stream) {
    const bool written = co_await write_whole(connection, response, head, keep_alive);
    co_return written;
  }

  bh::response_header<> header(std::move(response.headers));
  header.result(response.status);
  header.version(11);
  bh::response<bh::empty_body> message(std::move(header));
  message.keep_alive(keep_alive);
  if (response.stream_length) {
    message.content_length(*response.stream_length);
  } else {
    message.chunked(true);
  }
  bh::response_serializer<bh::empty_body> serializer{message};
  {
    const bool written = co_await write_message(connection, serializer, true);
    if (!written) co_return false;
  }
  if (head) co_return true;
  const bool chunked = !response.stream_length;
  auto* chunks = dynamic_cast<ChunkSource*>(response.stream.get());
  std::uint64_t sent = 0;
  while (true) {
    std::optional<BodyChunk> chunk;
    try {
      if (chunks) {
        chunk = co_await chunks->next_chunk();
      } else {
        std::optional<std::string> bytes = co_await response.stream->next();
        if (bytes) chunk = BodyChunk(std::move(*bytes));
      }
    } catch (const BodyWithdrawn&) {
      co_return false;  // cut off on purpose: not a fault of the server
    } catch (const std::exception& error) {
      log_line(std::string("API error: ") + error.what());
      co_return false;  // the body cannot be completed: end the connection
    }
    if (!chunk) break;
    const std::uint64_t size = chunk_size(*chunk);
    if (size == 0) continue;
    // Never more than announced: the rest of the connection would be garbage.
    if (!chunked && size > *response.stream_length - sent) co_return false;
    const bool written = co_await write_chunk(connection, std::move(*chunk), chunked);
    if (!written) co_return false;
    sent += size;
  }
  if (chunked) {
    const auto last = bh::make_chunk_last();
    const bool written = co_await write_buffers(connection, last);
    if (!written) co_return false;
  } else if (sent != *response.stream_length) {
    co_return false;  // a short body: the client must not reuse this connection
  }
  co_return true;
}

// While a request is handled nothing else reads the socket: it becomes readable
// only when the client sends more (a pipelined request) or hangs up. A hang-up
// cancels the handler, so that its work (a child process, a queued image job, a
// lookup waiting for its gate) ends with it.
void watch_peer(std::shared_ptr<Connection> connection, std::uint64_t request) {
  auto& socket = connection->socket;
  connection->watching = true;
  socket.async_wait(
      asio::socket_base::wait_read, [connection, request](boost::system::error_code error) {
        if (error || connection->handling != request) return;
        char byte = 0;
        const ssize_t peeked =
            ::recv(connection->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked > 0) return;  // the client sent its next request
        if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          watch_peer(connection, request);
          return;
        }
        connection->signal.emit(asio::cancellation_type::terminal);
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

asio::awaitable<void> serve_requests(std::shared_ptr<Server::State> state,
                                     std::shared_ptr<Connection> connection) {
  namespace bh = beast::http;
  auto& socket = connection->socket;
  beast::flat_buffer buffer(kBufferLimit);
  boost::system::error_code ignored;
  const auto peer = socket.remote_endpoint(ignored);
  std::uint64_t requests = 0;
  // Writes are tried at once and waited for only when the socket is full (see
  // write_buffers); sendfile needs the descriptor non-blocking too.
  socket.non_blocking(true, ignored);
  if (ignored) co_return;

  {
    // A new connection must start its request soon; the header limit applies after.
    connection->deadline = Clock::now() + state->limits.first_byte;
    arm_timer(connection);
    auto [error, count] = co_await socket.async_read_some(buffer.prepare(4096), use_tuple);
    if (error) co_return;
    buffer.commit(count);
  }

  while (!state->stopping) {
    bh::request_parser<bh::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The body limit is applied after the header, so that an announced length over
    // the limit still gives a request that can be routed (and refused where a
    // handler reads a body).
    parser.body_limit(boost::none);
    connection->idle_since = ticks(Clock::now());
    connection->idle = true;
    expire_after(*connection, kHeaderTimeout);
    auto [header_error, header_bytes] =
        co_await bh::async_read_header(socket, buffer, parser, use_tuple);
    connection->idle = false;
    if (header_error) {
      if (header_error == bh::error::header_limit || header_error == bh::error::buffer_overflow) {
        co_await write_plain(*connection, 431, "Request header fields too large");
      } else if (is_parse_error(header_error)) {
        co_await write_plain(*connection, 400, "Bad request");
      }
      break;
    }

    bool too_large = false;
    auto expect = parser.get()[bh::field::expect];
    if (auto announced = parser.content_length(); announced && *announced > kBodyLimit) {
      too_large = true;
    } else if (!parser.is_done()) {
      parser.body_limit(kBodyLimit);
      if (beast::iequals(expect, "100-continue")) {
        bh::response<bh::empty_body> proceed{bh::status::continue_, 11};
        bh::response_serializer<bh::empty_body> serializer{proceed};
        const bool written = co_await write_message(*connection, serializer, false);
        if (!written) break;
      }
      expire_after(*connection, kBodyTimeout);
      auto [body_error, body_bytes] = co_await bh::async_read(socket, buffer, parser, use_tuple);
      if (body_error == bh::error::body_limit) {
        too_large = true;
      } else if (body_error == bh::error::buffer_overflow) {
        // A chunk-size line or a trailer section larger than a header may be.
        co_await write_plain(*connection, 431, "Request header fields too large");
        break;
      } else if (body_error) {
        if (is_parse_error(body_error)) co_await write_plain(*connection, 400, "Bad request");
        break;
      }
    }
    expire_never(*connection);

    auto& message = parser.get();
    Request request;
    request.method = message.method();
    request.method_text = std::string(message.method_string());
    request.target = std::string(message.target());
    const auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& field : message) request.headers.insert(field.name_string(), field.value());
    if (!too_large) request.body = std::move(message.body());
    request.body_too_large = too_large;
    request.peer = peer;
    const bool head = request.method == bh::verb::head;
    const bool keep_alive = message.keep_alive() && !too_large;

    connection->handling = ++requests;
    // A pipelined request already in the buffer shows the client is still there.
    if (buffer.size() == 0) watch_peer_when_waiting(connection, requests);
    Response response = co_await state->service(request);
    connection->handling = 0;
    if (connection->watching) {
      connection->watching = false;
      socket.cancel(ignored);  // the peer watch
    }

    const bool reuse = keep_alive && !state->stopping;
    const bool written = co_await write_response(*connection, response, head, reuse);
    if (!written) break;
    if (too_large) {
      co_await linger(*connection);
      break;
    }
    if (!reuse) break;
  }
}

asio::awaitable<void> run_connection(std::shared_ptr<Server::State> state,
                                     std::shared_ptr<Connection> connection) {
  std::exception_ptr failure;
  try {
    co_await serve_requests(state, connection);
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
  connection->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  connection->socket.close(ignored);
}

// Makes room for one more connection: closes the connection idle the longest,
// or says that none is idle. Called with the state's mutex held.
bool close_longest_idle(Server::State& state) {
  std::shared_ptr<Connection> oldest;
  for (const auto& connection : state.connections) {
    if (!connection->idle) continue;
    if (!oldest || connection->idle_since < oldest->idle_since) oldest = connection;
  }
  if (!oldest) return false;
  asio::post(oldest->socket.get_executor(), [oldest] {
    boost::system::error_code ignored;
    if (oldest->idle) oldest->socket.cancel(ignored);
  });
  return true;
}

// While the process is out of descriptors the pending connections are taken
// with the spare descriptor and refused with 503, so that they neither wait
// in the backlog nor see an answer about files.
void refuse_pending(Server::State& state, asio::ip::tcp::acceptor& acceptor) {
  if (state.spare < 0) return;
  ::close(state.spare);
  state.spare = -1;
  for (int i = 0; i < 64; ++i) {
    const int accepted = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) break;
    refuse(accepted);
  }
  state.spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void cancel_connections(Server::State& state) {
  std::lock_guard lock(state.mutex);
  for (const auto& connection : state.connections) {
    asio::post(connection->socket.get_executor(), [connection] {
      connection->signal.emit(asio::cancellation_type::terminal);
      boost::system::error_code ignored;
      connection->socket.cancel(ignored);
    });
  }
}

}  // namespace

namespace {

// A quarter of the descriptors per listener leaves room for the files, the
// database, child processes and the other listeners.
std::size_t share_of_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 4, 16, 4096);
}

}  // namespace

Server::Server(Service service) : Server(std::move(service), Limits{}) {}

Server::Server(Service service, Limits limits) : state_(std::make_shared<State>()) {
  state_->service = std::move(service);
  state_->limits = limits;
  if (state_->limits.connections == 0) state_->limits.connections = share_of_descriptors();
  state_->spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Server::~Server() = default;

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void Server::spread_over(ConnectionLoops& loops) {
  state_->loops = &loops;
}

std::size_t Server::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

asio::ip::tcp::acceptor bind_listener(const asio::any_io_executor& executor,
                                      const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol());
  set_cloexec(acceptor.native_handle());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor;
}

asio::awaitable<void> Server::serve(asio::ip::tcp::acceptor acceptor) {
  using namespace asio::experimental::awaitable_operators;
  auto state = state_;
  auto executor = co_await asio::this_coro::executor;
  // Cancelling the serving task (shutdown cancels the long tasks) stops the
  // server as stop() does; the waits of the graceful end then go on instead of
  // throwing.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  const auto cancelled = [&cancellation] {
    return cancellation.cancelled() != asio::cancellation_type::none;
  };
  auto all_closed = std::make_shared<Wakeup>(executor, 1);
  {
    std::lock_guard lock(state->mutex);
    state->acceptor = &acceptor;
    state->acceptor_executor = acceptor.get_executor();
    state->all_closed = all_closed;
  }
  while (!state->stopping) {
    if (cancelled()) {
      stop();
      break;
    }
    // A loop has one thread, which serialises the connection as a strand would.
    ConnectionLoops* loops = state->loops.load();
    asio::ip::tcp::socket socket(loops ? loops->next()
                                       : asio::any_io_executor(asio::make_strand(executor)));
    auto [error] = co_await acceptor.async_accept(socket, use_tuple);
    if (cancelled()) stop();
    if (state->stopping) break;
    if (error) {
      if (error == asio::error::no_descriptors || error.value() == ENFILE) {
        refuse_pending(*state, acceptor);
      }
      // Out of descriptors or a connection reset before it was taken: try again shortly.
      asio::steady_timer pause(executor, 20ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    set_cloexec(socket.native_handle());
    socket.set_option(asio::ip::tcp::no_delay(true), error);
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(state->mutex);
      if (state->connections.size() >= state->limits.connections && !close_longest_idle(*state)) {
        refuse(socket.release());
        continue;
      }
      connection = std::make_shared<Connection>(std::move(socket));
      state->connections.insert(connection);
    }
    auto connection_executor = connection->socket.get_executor();
    auto finished = [state, connection](std::exception_ptr) {
      std::shared_ptr<Wakeup> wakeup;
      {
        std::lock_guard lock(state->mutex);
        state->connections.erase(connection);
        if (state->connections.empty()) wakeup = state->all_closed;
      }
      if (wakeup) wakeup->try_send(boost::system::error_code{});
    };
    asio::co_spawn(connection_executor, run_connection(state, connection),
                   asio::bind_cancellation_slot(connection->signal.slot(), std::move(finished)));
  }
  {
    std::lock_guard lock(state->mutex);
    state->acceptor = nullptr;
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  // Requests in progress may finish within the grace period; then they are
  // cancelled, and a connection that still does not end is left to the process.
  // The wait ends when the last connection closes (a wake-up left from earlier
  // only means: look again).
  asio::steady_timer pause(executor);
  const auto grace_end = Clock::now() + state->limits.stop_grace;
  const auto give_up = grace_end + 1s;
  bool cancelled_connections = false;
  while (connections() > 0 && Clock::now() < give_up) {
    if (!cancelled_connections && Clock::now() >= grace_end) {
      cancel_connections(*state);
      cancelled_connections = true;
    }
    pause.expires_at(cancelled_connections ? give_up : grace_end);
    co_await (all_closed->async_receive(use_tuple) || pause.async_wait(use_tuple));
  }
  std::lock_guard lock(state->mutex);
  state->all_closed.reset();
}

void Server::stop() {
  auto state = state_;
  if (state->stopping.exchange(true)) return;
  std::lock_guard lock(state->mutex);
  if (state->acceptor && state->acceptor_executor) {
    auto* acceptor = state->acceptor;
    asio::post(*state->acceptor_executor, [state, acceptor] {
      std::lock_guard inner(state->mutex);
      if (state->acceptor == acceptor) {
        // Closed rather than cancelled: a cancel that runs before the accept loop
        // has started its next accept would be lost, while a closed acceptor
        // fails that accept at once and the loop sees the stop.
        boost::system::error_code ignored;
        acceptor->close(ignored);
      }
    });
  }
  for (const auto& connection : state->connections) {
    asio::post(connection->socket.get_executor(), [connection] {
      boost::system::error_code ignored;
      if (connection->idle) connection->socket.cancel(ignored);
    });
  }
}

}  // namespace core::http
