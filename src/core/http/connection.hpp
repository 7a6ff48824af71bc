#pragma once
// Inside the HTTP server: one accepted connection, its deadline, the streams it
// is served over and the server state the accept loop shares with it. Included
// by the server's own files only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http/server.hpp"
#include "core/tls.hpp"

namespace core::http {

using Clock = std::chrono::steady_clock;
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

inline std::int64_t ticks(Clock::time_point when) {
  return when.time_since_epoch().count();
}

// Each connection has one deadline for what it waits on now (the next header,
// a body, a write) and one timer that enforces it. Moving the deadline later
// only stores the time; the timer, when it fires early, waits again until the
// deadline. A timer armed and cancelled around every read and write would cost
// two more completions per operation, each a hand-off between I/O threads.
// When the deadline passes the socket is shut down and its operations
// cancelled, which ends whatever the connection waits on, TLS included.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(boost::asio::ip::tcp::socket accepted)
      : socket(std::move(accepted)), timer(socket.get_executor()) {}
  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer timer;
  // The TLS session on the socket, on a TLS listener.
  std::unique_ptr<tls::ServerSession> tls;
  Clock::time_point deadline = Clock::time_point::max();
  std::uint64_t arming = 0;  // the timer's current wait; an older one's completion is ignored
  bool closed = false;
  bool watching = false;  // a peer watch is registered for the request being handled
  // Cancels the connection's coroutine and whatever it awaits; emitted on the
  // stream's strand only.
  boost::asio::cancellation_signal signal;
  // Waiting for the next request (or, new, for its handshake or first byte);
  // written on the stream's strand, read by the acceptor when it looks for a
  // connection to close.
  std::atomic<bool> idle{true};
  std::atomic<std::int64_t> idle_since{ticks(Clock::now())};
  // Chosen to be closed to make room for a newcomer; read and written by the
  // acceptor under the server's mutex.
  bool evicted = false;
  std::uint64_t handling = 0;  // the number of the request being handled, 0 when none
};

void arm_timer(const std::shared_ptr<Connection>& connection);
// Sets the connection's deadline, for the wait that follows; called on its
// strand. Time between waits (a handler, a body source that computes its next
// chunk) counts against no deadline: expire_never() ends one.
void expire_at(Connection& connection, Clock::time_point deadline);
inline void expire_after(Connection& connection, Clock::duration after) {
  expire_at(connection, Clock::now() + after);
}
inline void expire_never(Connection& connection) {
  connection.deadline = Clock::time_point::max();
}

// A TLS session over the connection's socket as an Asio stream, for Beast's
// reads and writes and for ours: reads and writes wait on the socket whenever
// the session asks for it, so the connection's deadline and cancellation end
// them as they end plain reads and writes.
class TlsStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  TlsStream(boost::asio::ip::tcp::socket& socket, tls::ServerSession& session)
      : socket_(socket), session_(session) {}
  executor_type get_executor() { return socket_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Operation<MutableBuffers, Direction::kRead>{this, buffers}, token, socket_);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Operation<ConstBuffers, Direction::kWrite>{this, buffers}, token, socket_);
  }
  // Writes what the socket takes now; would_block when it takes nothing.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& error) {
    std::array<char, kGather> scratch;
    const auto bytes = gather(buffers, scratch);
    const tls::Step step = session_.write(bytes.data(), bytes.size());
    return finish(step, error);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code error;
    const std::size_t written = write_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return written;
  }

 private:
  enum class Direction { kRead, kWrite };
  // Small buffers of one write (a header, a chunk's framing) go out as one
  // record; a large first buffer goes out as it is.
  static constexpr std::size_t kGather = 16384;

  template <class ConstBuffers>
  static boost::asio::const_buffer gather(const ConstBuffers& buffers,
                                          std::array<char, kGather>& scratch) {
    auto each = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    while (each != end && boost::asio::const_buffer(*each).size() == 0) ++each;
    if (each == end) return {};
    const boost::asio::const_buffer first(*each);
    if (first.size() >= kGather || std::next(each) == end) return first;
    const std::size_t copied = boost::asio::buffer_copy(boost::asio::buffer(scratch), buffers);
    return boost::asio::buffer(scratch.data(), copied);
  }

  static std::size_t finish(const tls::Step& step, boost::system::error_code& error) {
    switch (step.status) {
      case tls::Status::kDone:
        error = {};
        return step.bytes;
      case tls::Status::kWantRead:
      case tls::Status::kWantWrite:
        error = boost::asio::error::would_block;
        return 0;
      case tls::Status::kClosed:
        error = boost::asio::error::eof;
        return 0;
      case tls::Status::kFailed:
        break;
    }
    error = boost::asio::error::connection_reset;
    return 0;
  }

  template <class Buffers, Direction kDirection>
  struct Operation {
    TlsStream* stream;
    Buffers buffers;

    template <class Self>
    void operator()(Self& self, boost::system::error_code error = {}) {
      if (error) {
        self.complete(error, 0);
        return;
      }
      tls::Step step;
      if constexpr (kDirection == Direction::kRead) {
        auto each = boost::asio::buffer_sequence_begin(buffers);
        const auto end = boost::asio::buffer_sequence_end(buffers);
        while (each != end && boost::asio::mutable_buffer(*each).size() == 0) ++each;
        if (each == end) {
          self.complete({}, 0);
          return;
        }
        const boost::asio::mutable_buffer target(*each);
        step = stream->session_.read(target.data(), target.size());
      } else {
        std::array<char, kGather> scratch;
        const auto bytes = gather(buffers, scratch);
        if (bytes.size() == 0) {
          self.complete({}, 0);
          return;
        }
        step = stream->session_.write(bytes.data(), bytes.size());
      }
      if (step.status == tls::Status::kWantRead) {
        stream->socket_.async_wait(boost::asio::socket_base::wait_read, std::move(self));
        return;
      }
      if (step.status == tls::Status::kWantWrite) {
        stream->socket_.async_wait(boost::asio::socket_base::wait_write, std::move(self));
        return;
      }
      boost::system::error_code outcome;
      const std::size_t moved = finish(step, outcome);
      self.complete(outcome, moved);
    }
  };

  boost::asio::ip::tcp::socket& socket_;
  tls::ServerSession& session_;
};

using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Server::State {
  Service service;
  Server::Limits limits;
  Server::Protocols protocols;
  mutable std::mutex mutex;
  std::set<std::shared_ptr<Connection>> connections;
  std::atomic<bool> stopping{false};
  boost::asio::ip::tcp::acceptor* acceptor = nullptr;
  std::atomic<ConnectionLoops*> loops{nullptr};
  std::optional<boost::asio::any_io_executor> acceptor_executor;
  // Woken when the last open connection has ended, while serve() runs.
  std::shared_ptr<Wakeup> all_closed;
  // Kept open so that one descriptor can be freed to accept and refuse a
  // connection while the process is out of descriptors.
  int spare = -1;

  ~State();
};

// Serves one accepted connection until it ends; nothing it throws leaves it.
boost::asio::awaitable<void> run_connection(std::shared_ptr<Server::State> state,
                                            std::shared_ptr<Connection> connection);

}  // namespace core::http
