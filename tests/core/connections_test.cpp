// The connection loop of core::http::Server in process, on a loopback port:
// the connection cap, the first-byte time-out, a client that hangs up while its
// request is handled, and the bounded stop, with connections on the acceptor's
// executor and spread over connection loops; the same over TLS, and the turn
// to HTTP/2 for a client that opens with its preface.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>

#include "core/crypto.hpp"
#include "core/gates.hpp"
#include "core/http/file_body.hpp"
#include "core/http/http2.hpp"
#include "core/http/router.hpp"
#include "core/http/server.hpp"
#include "core/io_loop.hpp"
#include "core/process.hpp"
#include "core/tasks.hpp"
#include "support/bodies.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp.hpp"
#include "support/tls_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::http::Request;
using core::http::Response;

// A server with `service` on a loopback port, run by two threads until the end of the test.
class LiveServer {
 public:
  // The steps depend on their order: placement is set before serving begins, the port is read
  // before the acceptor is moved away, and the threads start last.
  LiveServer(core::http::Service service, core::http::Server::Limits limits,
             core::ConnectionLoops* loops = nullptr, core::http::Server::Protocols protocols = {})
      : server_(std::make_shared<core::http::Server>(std::move(service), limits,
                                                     std::move(protocols))) {
    if (loops) server_->spread_over(*loops);
    // Port 0 lets the kernel choose a free port, so tests can run side by side; the chosen one is
    // read back from the acceptor.
    auto acceptor = core::http::bind_listener(
        io_.get_executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    // The completion handler sets the flag however serve() ended; an exception is dropped, so
    // served() tells that it ended and not that it ended well.
    asio::co_spawn(io_, server_->serve(std::move(acceptor)),
                   [this](std::exception_ptr) { served_ = true; });
    // The serving coroutine is already queued here. Without that work run() would return at once
    // and the threads would be gone.
    for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
  }
  // Stops the server, gives serve() up to 500 x 10 ms = 5 s to end, then forces the threads out of
  // run(). They must be joined, because destroying a joinable std::thread terminates the program.
  // A test may have called stop() before.
  ~LiveServer() {
    server_->stop();
    for (int i = 0; i < 500 && !served_; ++i) std::this_thread::sleep_for(10ms);
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  std::uint16_t port() const { return port_; }
  core::http::Server& server() { return *server_; }
  asio::io_context& io() { return io_; }
  bool served() const { return served_; }

 private:
  // Declared first so that it is destroyed last: the server, whose connections use this context,
  // goes before it.
  asio::io_context io_;
  std::shared_ptr<core::http::Server> server_;
  std::uint16_t port_ = 0;
  // Written on a thread of the context and read by the test's thread, hence atomic.
  std::atomic<bool> served_{false};
  std::thread threads_[2];
};

// Returns a descriptor that the caller must close, or -1 when the connection is refused. Success
// means the kernel completed the connection, perhaps before the server accepted it, so tests that
// need the server's view wait on connections().
int connect_to(std::uint16_t port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(descriptor);
    return -1;
  }
  return descriptor;
}

// Whether the server closed the connection within `limit` (a read sees the end).
bool closed_by_server(int descriptor, std::chrono::milliseconds limit) {
  pollfd waiting{descriptor, POLLIN, 0};
  // Zero is a time-out and means the connection is still open; the full limit is spent in that
  // case.
  if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte = 0;
  // 0 is an orderly end and -1 an error such as a reset; both count as closed. Waiting data gives
  // 1 and counts as open, and MSG_PEEK leaves it there for a later read.
  return ::recv(descriptor, &byte, 1, MSG_PEEK) <= 0;
}

// Returns void because ASSERT_EQ needs it; a failure leaves this function but not the calling
// test. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
// would kill the test program.
void send_text(int descriptor, std::string_view text) {
  ASSERT_EQ(::send(descriptor, text.data(), text.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(text.size()));
}

asio::awaitable<Response> answer_ok(Request&) {
  co_return core::http::text("ok", 200);
}

// Where the server places its connections.
struct Placement {
  const char* name;
  bool spread;
};
const Placement kPlacements[] = {{"on the acceptor's executor", false},
                                 {"spread over connection loops", true}};

// Runs `check` with the server's connections in each placement: the loops, when
// used, are given to it.
template <class Check>
void in_each_placement(Check check) {
  // Both placements share these loops. They outlive the server as long as the check builds its
  // server inside its own call.
  core::ConnectionLoops loops(2);
  for (const auto& placement : kPlacements) {
    SCOPED_TRACE(placement.name);
    check(placement.spread ? &loops : nullptr);
  }
}

// "Connection: close" has the server end the connection after the answer, so a client reading to
// the end does not sit out a keep-alive wait.
constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Three silent connections fill the cap of 3, and the request is the fourth. It must be answered,
// at the cost of the connection that has been idle longest.
TEST(ServerConnections, PastTheCapTheLongestIdleConnectionMakesRoom) {
  LiveServer live(answer_ok, {.connections = 3});
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(connect_to(live.port()));
    std::this_thread::sleep_for(20ms);  // a clear order of age
  }
  const std::string answer = test::raw_exchange(live.port(), kGet, 5s);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  EXPECT_TRUE(closed_by_server(idle[0], 2s)) << "the oldest idle connection is closed";
  EXPECT_FALSE(closed_by_server(idle[2], 100ms)) << "the newest stays";
  for (int descriptor : idle) ::close(descriptor);
}

// With both slots held by running handlers there is no idle connection to close, so the third
// client is turned away with a 503 instead of a request being cut.
TEST(ServerConnections, PastTheCapWithNoneIdleTheNewcomerGets503) {
  std::atomic<bool> release{false};
  std::atomic<int> handling{0};
  auto hold = [&release, &handling](Request&) -> asio::awaitable<Response> {
    ++handling;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    // The handler waits on a timer and does not block its thread. The server has two threads, so
    // two blocking handlers would leave none to answer the newcomer.
    while (!release) {
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return core::http::text("done", 200);
  };
  LiveServer live(hold, {.connections = 2});
  std::vector<int> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(connect_to(live.port()));
    send_text(busy.back(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  while (handling < 2) std::this_thread::sleep_for(1ms);
  // Sent after both handlers have counted themselves in; earlier, one of the two connections could
  // still pass for idle.
  const std::string answer = test::raw_exchange(live.port(), kGet, 5s);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << answer;
  EXPECT_NE(answer.find("The home Mac is busy. Try again shortly."), std::string::npos);
  // Lets the handlers finish before the server is torn down, so the destructor need not wait for
  // them.
  release = true;
  for (int descriptor : busy) ::close(descriptor);
}

TEST(ServerConnections, ASilentConnectionIsClosedAfterTheFirstByteTimeout) {
  LiveServer live(answer_ok, {.first_byte = 200ms});
  const int silent = connect_to(live.port());
  const auto start = Clock::now();
  // The wait of 5 s is a ceiling so that a failure ends; the check below asks for a close within 3
  // s, ample room for a limit of 200 ms.
  EXPECT_TRUE(closed_by_server(silent, 5s));
  EXPECT_LT(Clock::now() - start, 3s);
  ::close(silent);
  // A connection that starts in time is served as before.
  EXPECT_EQ(test::raw_exchange(live.port(), kGet, 5s).substr(0, 12), "HTTP/1.1 200");
}

// Shows through counters that closing the client's socket unwinds the handler: its local objects
// are destroyed and its permit goes back. A second request then proves that the permit can be
// taken again.
void hang_up_cancels_the_handler(core::ConnectionLoops* loops) {
  // A single permit: the second request can raise started to 2 only after the first handler has
  // given its permit back.
  core::AsyncSemaphore slot(1);
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  core::http::Router router;
  // Built outside the coroutine: GCC 12 miscompiles braced string lists inside one.
  const std::vector<std::string> sleep_arguments = {"30"};
  auto convert = [&](Request&) -> asio::awaitable<Response> {
    core::Permit permit = co_await slot.acquire();
    ++started;
    // The destructor counts the end of the handler on each way out, a normal return as well as an
    // unwinding after cancellation. It is declared after the permit, so it runs before the permit
    // is released.
    struct Count {
      std::atomic<int>& ended;
      ~Count() { ++ended; }
    } count{ended};
    // The child sleeps 30 s, far past the 3 s allowed below, so the handler can end in time only
    // if the hang-up interrupts this wait.
    const auto result = co_await core::process::run("/bin/sleep", sleep_arguments, 60s);
    co_return core::http::text(result.succeeded() ? "made" : "failed", 200);
  };
  router.add(boost::beast::http::verb::get, "/convert", core::http::Policy{}, convert);
  // The router is captured by reference and declared before the server, so it is still there while
  // the server shuts down; so are the counters and the semaphore.
  LiveServer live([&router](Request& request) { return router.handle(request); }, {}, loops);
  // Standard error is captured to check at the end that a client hanging up is not logged as an
  // API error.
  testing::internal::CaptureStderr();

  const int first = connect_to(live.port());
  send_text(first, "GET /convert HTTP/1.1\r\nHost: x\r\n\r\n");
  while (started < 1) std::this_thread::sleep_for(1ms);
  const auto hang_up = Clock::now();
  ::close(first);
  while (ended < 1 && Clock::now() - hang_up < 10s) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ended.load(), 1) << "the handler ended with its client";
  EXPECT_LT(Clock::now() - hang_up, 3s);
  // The slot is free again: the next request is taken at once.
  const int second = connect_to(live.port());
  send_text(second, "GET /convert HTTP/1.1\r\nHost: x\r\n\r\n");
  while (started < 2 && Clock::now() - hang_up < 10s) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(started.load(), 2);
  ::close(second);
  while (ended < 2 && Clock::now() - hang_up < 10s) std::this_thread::sleep_for(1ms);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("API error"), std::string::npos) << log;
}

TEST(ServerConnections, AHangUpCancelsTheHandlerAndItsChildProcess) {
  in_each_placement(hang_up_cancels_the_handler);
}

// While the first request is handled, the bytes of the second already wait on the socket. A watch
// for hang-ups sees the socket become readable and must tell those bytes from an end of stream.
TEST(ServerConnections, APipelinedRequestIsNotTakenForAHangUp) {
  auto slow = [](Request&) -> asio::awaitable<Response> {
    auto executor = co_await asio::this_coro::executor;
    // The pause of 100 ms keeps the first handler running while the second request is already
    // there.
    asio::steady_timer pause(executor, 100ms);
    co_await pause.async_wait(asio::use_awaitable);
    co_return core::http::text("slow", 200);
  };
  LiveServer live(slow, {});
  const std::string two =
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string answer = test::raw_exchange(live.port(), two, 5s);
  EXPECT_EQ(answer.find("HTTP/1.1 200"), 0u);
  // The search starts at offset 10, past the start of the first status line, so a match is the
  // second answer.
  EXPECT_NE(answer.find("HTTP/1.1 200", 10), std::string::npos) << answer;
}

// A handler that waits an hour, unless it is cancelled first; it says when it
// started and when it was cancelled.
core::http::Service waiting_an_hour(std::atomic<bool>& started, std::atomic<bool>& cancelled) {
  // The service keeps references to both flags, so they must be declared before the server that
  // runs it and outlive it.
  return [&started, &cancelled](Request&) -> asio::awaitable<Response> {
    started = true;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor, std::chrono::hours(1));
    try {
      co_await pause.async_wait(asio::use_awaitable);
    } catch (...) {
      // The cancelled wait throws; the flag records it and the exception goes on, so the server
      // sees the handler end as cancelled and not with an answer.
      cancelled = true;
      throw;
    }
    co_return core::http::text("late", 200);
  };
}

// The handler would run for an hour, so serve() can end soon only by cancelling it after the grace
// of 300 ms. The upper bound of 3 s leaves room for a slow machine.
void stop_cancels_late_requests(core::ConnectionLoops* loops) {
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};
  auto forever = waiting_an_hour(started, cancelled);
  LiveServer live(forever, {.stop_grace = 300ms}, loops);
  const int client = connect_to(live.port());
  send_text(client, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!started) std::this_thread::sleep_for(1ms);
  const auto start = Clock::now();
  // The server ends in the background after this call, so the test polls served() with a ceiling
  // of 10 s.
  live.server().stop();
  while (!live.served() && Clock::now() - start < 10s) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(live.served());
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(cancelled.load());
  ::close(client);
}

TEST(ServerConnections, StopCancelsRequestsThatOutlastTheGracePeriod) {
  in_each_placement(stop_cancels_late_requests);
}

// Both parameters are taken by value, so the coroutine's frame keeps the server and the acceptor
// alive for as long as it serves.
asio::awaitable<void> serve_with(std::shared_ptr<core::http::Server> server,
                                 asio::ip::tcp::acceptor acceptor) {
  co_await server->serve(std::move(acceptor));
}

// A server that serves as a long task: cancelling the group stops it as stop()
// does (no new connection, idle ones closed) and the join waits for its end.
TEST(ServerConnections, CancellingTheServingTaskStopsTheServer) {
  asio::io_context io;
  auto server = std::make_shared<core::http::Server>(answer_ok, core::http::Server::Limits{});
  auto acceptor = core::http::bind_listener(
      io.get_executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  core::TaskGroup group;
  group.spawn(io.get_executor(), serve_with(server, std::move(acceptor)), "Test server");
  // run_for bounds the thread at 30 s, so a stop that never completes cannot hold the join at the
  // end for ever.
  std::thread runner([&io] { io.run_for(30s); });
  const int idle = connect_to(port);
  ASSERT_GE(idle, 0);
  // The client's connect can return before the server has accepted, so the test waits until the
  // server counts the connection; otherwise the cancel could come before there is an idle
  // connection to close.
  for (int i = 0; i < 1000 && server->connections() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server->connections(), 1u);

  // -1 means the join has not returned yet, 0 that it ran out of time, 1 that the group ended.
  std::atomic<int> joined{-1};
  auto finish = [&]() -> asio::awaitable<void> {
    // Cancelling comes first: the server does not end by itself, and the join would spend its
    // whole 10 s.
    group.cancel();
    const bool ended = co_await group.join(10s);
    joined = ended ? 1 : 0;
  };
  asio::co_spawn(io, finish, asio::detached);
  for (int i = 0; i < 2000 && joined < 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(joined.load(), 1);
  EXPECT_EQ(server->connections(), 0u);
  EXPECT_TRUE(closed_by_server(idle, 1000ms));
  // The listening socket is gone as well, so a new connection is refused and connect_to gives -1.
  EXPECT_LT(connect_to(port), 0);
  ::close(idle);
  io.stop();
  runner.join();
}

// A connection spread over the loops stays on one loop's thread for all its
// requests, and the next connection goes to the next loop.
TEST(ServerConnections, EachConnectionKeepsToOneLoopAndTheLoopsTakeTurns) {
  core::ConnectionLoops loops(2);
  std::set<std::thread::id> loop_threads;
  {
    std::mutex mutex;
    std::atomic<int> seen{0};
    for (int i = 0; i < 2; ++i) {
      // next() hands out the loops in turn, so two posts reach both and each reports its thread
      // id. The posted work refers to locals of this block, which is why the block waits for seen
      // to reach 2.
      asio::post(loops.next(), [&] {
        const std::lock_guard lock(mutex);
        loop_threads.insert(std::this_thread::get_id());
        ++seen;
      });
    }
    while (seen < 2) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(loop_threads.size(), 2u);

  std::mutex mutex;
  std::vector<std::thread::id> handled;
  // Notes the thread twice per request, before and after a wait, so that a handler resumed on
  // another thread would show up.
  auto record = [&](Request&) -> asio::awaitable<Response> {
    {
      const std::lock_guard lock(mutex);
      handled.push_back(std::this_thread::get_id());
    }
    // A wait in between, as a handler's trip to the blocking pool would be.
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor, 5ms);
    co_await pause.async_wait(asio::use_awaitable);
    {
      const std::lock_guard lock(mutex);
      handled.push_back(std::this_thread::get_id());
    }
    co_return core::http::text("ok", 200);
  };
  LiveServer live(record, {}, &loops);
  const std::string two =
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string first = test::raw_exchange(live.port(), two, 5s);
  EXPECT_NE(first.find("HTTP/1.1 200", 10), std::string::npos) << first;
  const std::string second = test::raw_exchange(live.port(), kGet, 5s);
  EXPECT_EQ(second.find("HTTP/1.1 200"), 0u) << second;

  const std::lock_guard lock(mutex);
  // Three requests with two entries each make 6. The first exchange is over before the second
  // starts, so entries 0 to 3 belong to the first connection and 4 and 5 to the second.
  ASSERT_EQ(handled.size(), 6u);
  for (const auto& id : handled) EXPECT_EQ(loop_threads.count(id), 1u);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(handled[i], handled[0]) << "the first connection's steps";
  EXPECT_EQ(handled[5], handled[4]);
  EXPECT_NE(handled[4], handled[0]) << "the second connection is on the other loop";
}

}  // namespace

namespace {

// ---- Over TLS ----

constexpr const char* kHost = "studio.local";

// A certificate and its private key, both as PEM text.
struct Identity {
  std::string certificate;
  std::string key;
};

// Made once and shared by all callers. The server's certificate and the one handed to the clients
// must be the same, and a fresh one per call would not match.
const Identity& identity() {
  static const Identity made = [] {
    const auto key = core::crypto::generate_p256();
    return Identity{
        core::crypto::certificate_pem(core::crypto::self_signed(key, kHost, std::time(nullptr))),
        core::crypto::private_key_pem(key)};
  }();
  return made;
}

// Builds the server's protocol options with the shared identity; HTTP/2 by prior knowledge stays
// off unless asked for.
core::http::Server::Protocols over_tls(bool http2 = false) {
  core::http::Server::Protocols protocols;
  protocols.tls = core::tls::ServerContext::create(identity().certificate, identity().key);
  protocols.http2_prior_knowledge = http2;
  return protocols;
}

std::string tls_get(std::uint16_t port, std::string_view request = kGet) {
  return test::tls_exchange(port, identity().certificate, kHost, request);
}

// Skips the four bytes of the blank line that ends the headers. An answer without one gives an
// empty string, which fails a comparison with an expected body.
std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST(TlsConnections, ServesTls12And13WithKeepAlive) {
  LiveServer live(answer_ok, {}, nullptr, over_tls());
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    // The client is made for the one version under test, so each pass covers a single TLS version.
    test::TlsClient client(live.port(), identity().certificate, kHost, version);
    ASSERT_TRUE(client.secured());
    // Both requests go out on one connection; the first keeps it open and the second asks for its
    // close, which ends receive_all.
    client.send(
        "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = client.receive_all(5s);
    EXPECT_EQ(answer.find("HTTP/1.1 200"), 0u) << answer;
    EXPECT_NE(answer.find("HTTP/1.1 200", 10), std::string::npos) << answer;
  }
}

TEST(TlsConnections, FileSlicesAreReadAndSentThroughTls) {
  test::TempDir dir;
  const auto path = dir.path() / "song.mp3";
  // 3145745 bytes: the odd 17 at the end make the last piece a partial one for a buffer sized by a
  // power of two.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  // The shift changes the pattern from one 512-byte block to the next: byte 0 is 0 and byte 512 is
  // 1. A neighbouring block sent in its place would therefore be noticed.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  processes::write_text(path, bytes);
  auto serve_file = [path](Request& request) -> asio::awaitable<Response> {
    // Each request opens the file anew and moves the descriptor into the response, so requests
    // share no file position.
    core::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(path));
    co_return core::http::file_response(std::move(file), size, request.header("range"),
                                        "audio/mpeg");
  };
  in_each_placement([&](core::ConnectionLoops* loops) {
    LiveServer live(serve_file, {}, loops, over_tls());
    const std::string whole = tls_get(live.port());
    EXPECT_EQ(whole.substr(0, 12), "HTTP/1.1 200");
    // EXPECT_TRUE on the comparison keeps a failure from printing two strings of 3 MB.
    EXPECT_TRUE(body_of(whole) == bytes) << "the whole file, byte for byte";
    const std::string part = tls_get(
        live.port(),
        "GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=1000-2500000\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(part.substr(0, 12), "HTTP/1.1 206");
    // A byte range includes both ends, so 1000-2500000 is 2500000 - 1000 + 1 = 2499001 bytes.
    EXPECT_TRUE(body_of(part) == bytes.substr(1000, 2499001)) << "the range, byte for byte";
  });
}

// Connections that never finish a handshake: silent, a record header and no
// more, half a ClientHello. Each is dropped at the handshake limit and frees
// its slot.
TEST(TlsConnections, AHandshakeThatNeverEndsIsDroppedAndHoldsNoSlot) {
  LiveServer live(answer_ok, {.handshake = 300ms}, nullptr, over_tls());
  // The explicit lengths keep the zero bytes: built from the bare literal, each view would stop
  // after four bytes.
  const std::string_view starts[] = {
      "", std::string_view("\x16\x03\x01\x02\x00", 5),
      std::string_view("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)};
  std::vector<int> clients;
  for (const auto start : starts) {
    clients.push_back(connect_to(live.port()));
    if (!start.empty()) send_text(clients.back(), start);
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(closed_by_server(clients[i], 5s));
    ::close(clients[i]);
  }
  // A client can see its connection end a moment before the server drops it from its count, so the
  // count is polled for up to 2.5 s.
  for (int i = 0; i < 500 && live.server().connections() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(live.server().connections(), 0u);
  EXPECT_EQ(tls_get(live.port()).substr(0, 12), "HTTP/1.1 200");
}

// Bytes that are no TLS end their own connection at once, and only it.
TEST(TlsConnections, GarbageRecordsEndOnlyTheirConnection) {
  LiveServer live(answer_ok, {}, nullptr, over_tls());
  std::string random(4096, '\0');
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>(i * 7 + 3);
  const std::string garbage[] = {
      std::string(kGet),  // plain HTTP on the TLS port
      random,             // no record at all
      std::string("\x16\x03\x01\x00\x20", 5) + std::string(32, '\xee'),  // a record of noise
      std::string("\x17\x03\x03\x40\x00", 5) + std::string(16384, 'x'),  // data before a handshake
  };
  for (const auto& bytes : garbage) {
    const auto start = Clock::now();
    test::raw_exchange(live.port(), bytes, 5s);
    // raw_exchange may wait 5 s, so returning within 3 s shows that the server ended the
    // connection and not the client's time limit.
    EXPECT_LT(Clock::now() - start, 3s);
  }
  EXPECT_EQ(tls_get(live.port()).substr(0, 12), "HTTP/1.1 200");
  // The successful request above was a connection too; it and the four bad ones must all leave the
  // count.
  for (int i = 0; i < 500 && live.server().connections() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(live.server().connections(), 0u);
}

// Far more handshakes than the cap: the cap makes room by closing the oldest
// handshakes and the server goes on serving.
TEST(TlsConnections, HandshakesPastTheCapLeaveTheServerServing) {
  LiveServer live(answer_ok, {.connections = 8}, nullptr, over_tls());
  std::vector<int> waiting;
  for (int i = 0; i < 400; ++i) {
    // The clients stay open until the end of the test, so it is the server that makes room and not
    // clients leaving.
    const int client = connect_to(live.port());
    // A refused attempt is skipped, so -1 never gets into the list of descriptors to close.
    if (client < 0) continue;
    send_text(client, std::string_view("\x16\x03\x01\x02\x00", 5));
    waiting.push_back(client);
  }
  // Each connection closed to make room ends on its own loop, soon after.
  for (int i = 0; i < 400 && live.server().connections() > 8; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_LE(live.server().connections(), 8u);
  // This client comes while unfinished handshakes may still fill the cap, and it must get through
  // its own handshake and be answered.
  EXPECT_EQ(tls_get(live.port()).substr(0, 12), "HTTP/1.1 200");
  for (int client : waiting) ::close(client);
}

// The same check as over plain TCP, but here the end of the client has to be noticed through the
// TLS stream. The hang-up waits for started, so that it hits a running handler and not the
// handshake.
void tls_hang_up_cancels_the_handler(core::ConnectionLoops* loops) {
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};
  auto forever = waiting_an_hour(started, cancelled);
  LiveServer live(forever, {}, loops, over_tls());
  test::TlsClient client(live.port(), identity().certificate, kHost);
  ASSERT_TRUE(client.secured());
  client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!started) std::this_thread::sleep_for(1ms);
  const auto hang_up = Clock::now();
  client.hang_up();
  while (!cancelled && Clock::now() - hang_up < 10s) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(cancelled.load()) << "the handler ended with its client";
  EXPECT_LT(Clock::now() - hang_up, 3s);
}

TEST(TlsConnections, AHangUpCancelsTheHandler) {
  in_each_placement(tls_hang_up_cancels_the_handler);
}

TEST(TlsConnections, StopCutsADownloadAfterTheGrace) {
  auto download = [](Request&) -> asio::awaitable<Response> {
    Response response;
    // The body has no end of its own, so the download can stop only when the server cuts it.
    response.stream = std::make_shared<test::EndlessBody>();
    co_return response;
  };
  LiveServer live(download, {.stop_grace = 300ms}, nullptr, over_tls());
  test::TlsClient client(live.port(), identity().certificate, kHost);
  ASSERT_TRUE(client.secured());
  client.send(kGet);
  EXPECT_FALSE(client.receive_all(200ms).empty()) << "the download runs";
  const auto start = Clock::now();
  live.server().stop();
  const std::string rest = client.receive_all(5s);
  const auto cut = Clock::now() - start;
  // The lower bound lies a little under the grace of 300 ms to allow for timer tolerance; a cut at
  // once would fail it.
  EXPECT_GE(cut, 250ms) << "requests in progress get the grace period";
  EXPECT_LT(cut, 3s);
  // Data received after stop() shows that the download went on during the grace period.
  EXPECT_FALSE(rest.empty());
}

// ---- HTTP/2 by prior knowledge ----

bool answered_http11(const std::string& answer) {
  return answer.starts_with("HTTP/1.1");
}

TEST(Http2Preface, APrefaceTurnsTheConnectionToHttp2AndAnythingElseStaysHttp11) {
  const std::string preface(core::http::kHttp2Preface);
  // An empty SETTINGS frame is a nine-byte header without payload. Its first byte is zero, so
  // without the explicit length the string would be empty.
  const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  {
    SCOPED_TRACE("without HTTP/2 the preface is read as HTTP/1.1");
    LiveServer live(answer_ok, {});
    EXPECT_TRUE(answered_http11(test::raw_exchange(live.port(), preface + settings, 5s)));
  }
  // No TLS context is set here, so the preface is looked for on a plain connection.
  LiveServer live(answer_ok, {}, nullptr,
                  core::http::Server::Protocols{.http2_prior_knowledge = true});
  EXPECT_FALSE(answered_http11(test::raw_exchange(live.port(), preface + settings, 5s)));
  {
    SCOPED_TRACE("the preface in pieces");
    const int client = connect_to(live.port());
    // The 24 bytes of the preface go out as 1, 15 and 8. After the first, "P", the server cannot
    // yet tell it from a POST and has to read on without losing the byte.
    send_text(client, preface.substr(0, 1));
    // The pauses let the server read each piece by itself; sent back to back they could arrive as
    // one.
    std::this_thread::sleep_for(50ms);
    send_text(client, preface.substr(1, 15));
    std::this_thread::sleep_for(50ms);
    send_text(client, preface.substr(16) + settings);
    // Eight bytes are just enough for "HTTP/1.1", the text the check looks for.
    char head[8] = {};
    pollfd waiting{client, POLLIN, 0};
    if (::poll(&waiting, 1, 2000) > 0) {
      const ssize_t count = ::recv(client, head, sizeof head, 0);
      EXPECT_FALSE(count > 0 &&
                   answered_http11(std::string(head, static_cast<std::size_t>(count))));
    }
    ::close(client);
  }
  // Requests that share the preface's first bytes are HTTP/1.1 requests, with
  // the bytes read so far.
  const std::string post =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi";
  // POST parts from the preface at its second byte. The 200 shows that the "P" already read was
  // handed on to the HTTP/1.1 parser.
  EXPECT_EQ(test::raw_exchange(live.port(), post, 5s).substr(0, 12), "HTTP/1.1 200");
  // This line matches the preface up to "PRI * HTTP/" and differs at the version, so more bytes
  // have to be given back than for POST. Only the protocol of the answer is checked, not its
  // status.
  const std::string almost = "PRI * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_TRUE(answered_http11(test::raw_exchange(live.port(), almost, 5s)));
  EXPECT_EQ(test::raw_exchange(live.port(), kGet, 5s).substr(0, 12), "HTTP/1.1 200");
}

TEST(Http2Preface, OverTlsToo) {
  LiveServer live(answer_ok, {}, nullptr, over_tls(true));
  const std::string preface(core::http::kHttp2Preface);
  test::TlsClient client(live.port(), identity().certificate, kHost);
  ASSERT_TRUE(client.secured());
  client.send(preface + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9));
  // An HTTP/2 connection may stay open, so the read is limited to 2 s and what came by then is
  // checked.
  EXPECT_FALSE(answered_http11(client.receive_all(2s)));
  // The same server still answers a TLS client that opens with an HTTP/1.1 request.
  EXPECT_EQ(tls_get(live.port()).substr(0, 12), "HTTP/1.1 200");
}

}  // namespace
