#include "core/http/server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/http/connection.hpp"
#include "core/io_loop.hpp"

namespace core::http {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 39\r\nConnection: close\r\n\r\nThe home Mac is busy. Try again shortly.";

void set_cloexec(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFD);
  if (flags >= 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

// Sends the fixed 503 without waiting and closes: for a connection the server
// cannot take.
void refuse(int descriptor) {
  static_cast<void>(
      ::send(descriptor, kBusyAnswer.data(), kBusyAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
  ::shutdown(descriptor, SHUT_RDWR);
  ::close(descriptor);
}

// Ends an idle connection from its own strand. The socket is shut down as well
// as cancelled: a connection whose coroutine has not reached its first wait yet
// (a burst of newcomers) would miss the cancel, but its wait then ends at once.
void close_idle(Connection& connection) {
  boost::system::error_code ignored;
  connection.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  connection.socket.cancel(ignored);
}

// Makes room for one more connection: closes the connection idle the longest,
// or says that none is idle. Called with the state's mutex held.
bool close_longest_idle(Server::State& state) {
  std::shared_ptr<Connection> oldest;
  for (const auto& connection : state.connections) {
    if (!connection->idle || connection->evicted) continue;
    if (!oldest || connection->idle_since < oldest->idle_since) oldest = connection;
  }
  if (!oldest) return false;
  // Chosen once: the next newcomer of a burst picks another one.
  oldest->evicted = true;
  asio::post(oldest->socket.get_executor(), [oldest] {
    if (oldest->idle) close_idle(*oldest);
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

Server::Server(Service service, Limits limits) : Server(std::move(service), limits, Protocols{}) {}

Server::State::~State() {
  if (spare >= 0) ::close(spare);
}

Server::Server(Service service, Limits limits, Protocols protocols)
    : state_(std::make_shared<State>()) {
  state_->service = std::move(service);
  state_->limits = limits;
  state_->protocols = std::move(protocols);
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
      if (connection->idle) close_idle(*connection);
    });
  }
}

}  // namespace core::http
