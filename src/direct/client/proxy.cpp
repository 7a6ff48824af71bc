// The native client's local CONNECT proxy.
#include "direct/client/proxy.hpp"

#include <chrono>
#include <list>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/secrets.hpp"
#include "core/text.hpp"
#include "direct/link/channel_io.hpp"

namespace direct::connect {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Covers the whole head, not each byte: read_head starts one timer before the first read.
constexpr auto kHeadWait = 5s;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

asio::awaitable<std::string> read_bytes(tcp::socket& socket) {
  std::string head;
  char byte = 0;
  // Both tests run before each read, so the result never exceeds kHeadLimit bytes; a head that
  // fills the limit can come back without its empty line.
  while (head.size() < kHeadLimit && !std::string_view(head).ends_with(kHeadEnd)) {
    co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
    head.push_back(byte);
  }
  co_return head;
}

// One tunnel: the head, a channel of its own, the reply, then the bytes.
// Whatever ends it ends this connection only.
asio::awaitable<void> tunnel(tcp::socket socket, std::string authority,
                             std::shared_ptr<PeerConnection> peer, core::Permit permit) {
  try {
    const std::string head = co_await read_head(socket);
    // Checked before create_channel, so a refused client opens nothing on the link.
    check_head(head, authority);
    auto channel = peer->create_channel(std::string(kTlsPrefix) + core::new_uuid());
    auto io = ChannelIo::create(channel, peer->executor());
    try {
      // The client may send its first bytes as soon as it sees the 200 reply, so the reply waits
      // until the channel is open to carry them.
      co_await io->wait_open();
      co_await asio::async_write(socket, asio::buffer(kEstablished), asio::use_awaitable);
      co_await io->bridge(std::move(socket), std::nullopt);
    } catch (...) {
      channel->close();
      throw;
    }
    channel->close();
  } catch (...) {
    // Dropping the connection closes it unanswered.
  }
  // Reached after success and failure alike, since the handlers above absorb the exceptions.
  permit.release();
}

// Shared by accept_loop's list and the tunnel's completion handler. The handler's share keeps the
// signal alive while the coroutine is bound to its slot, even after the list is gone.
struct Task {
  asio::cancellation_signal cancel;
  bool done = false;
};

asio::awaitable<void> accept_loop(tcp::acceptor& listener, std::shared_ptr<PeerConnection> peer,
                                  std::string authority, std::list<std::shared_ptr<Task>>& tasks) {
  core::AsyncSemaphore permits(kChannelPermits);
  for (;;) {
    tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
    // Finished entries stay listed until the next accept. The handler only sets done, so nothing
    // is removed from the list while AbortAll walks it.
    tasks.remove_if([](const auto& task) { return task->done; });
    std::optional<core::Permit> permit = permits.try_acquire();
    if (!permit) continue;  // the socket closes here, unanswered
    auto task = std::make_shared<Task>();
    tasks.push_back(task);
    asio::co_spawn(listener.get_executor(),
                   tunnel(std::move(socket), authority, peer, std::move(*permit)),
                   asio::bind_cancellation_slot(task->cancel.slot(),
                                                [task](std::exception_ptr) { task->done = true; }));
  }
}

}  // namespace

asio::awaitable<std::string> read_head(tcp::socket& socket) {
  asio::steady_timer limit(co_await asio::this_coro::executor, kHeadWait);
  // The first side to succeed cancels the other: index 0 holds the head, index 1 means the five
  // seconds ran out.
  auto outcome = co_await (read_bytes(socket) || limit.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) throw boost::system::system_error(asio::error::timed_out);
  co_return std::get<0>(std::move(outcome));
}

void check_head(std::string_view head, std::string_view authority) {
  if (!core::valid_utf8(head)) throw Error("stream did not contain valid UTF-8");
  // Without a line feed, find gives npos and substr keeps the whole head. "CONNECT a:1
  // HTTP/1.1\r\n" is cut at the line feed, then loses its CR, and must equal the expected text
  // byte for byte; later header lines are not compared.
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string expected = "CONNECT " + std::string(authority) + " HTTP/1.1";
  if (line != expected) throw Error("Only the approved library may use this proxy");
}

asio::awaitable<void> serve_proxy(tcp::acceptor& listener, Link& link, std::string authority) {
  std::list<std::shared_ptr<Task>> tasks;
  struct AbortAll {
    std::list<std::shared_ptr<Task>>& tasks;
    // Runs on return and on an exception. The guard is declared after tasks, so it is destroyed
    // first, while the list is still whole.
    ~AbortAll() {
      for (auto& task : tasks) {
        if (!task->done) task->cancel.emit(asio::cancellation_type::terminal);
      }
    }
  } abort_all{tasks};
  // accept_loop has no normal return, so a change of the link's closed flag is what completes this
  // pair and cancels the pending accept.
  auto serving =
      accept_loop(listener, link.peer, std::move(authority), tasks) || link.closed.changed();
  co_await std::move(serving);
  listener.close();
  link.peer->close();
}

}  // namespace direct::connect
