// The link benchmark for bench/link.sh, inside the test lab: two hosts, "home"
// and "peer", and coturn. For direct links (host candidates) and relay-only
// links through coturn: bulk bytes from the peer through a byte-pipe channel
// into a TCP sink beside the home, against the same bytes over plain TCP to the
// same sink; the round trip of one 1 KiB message through an echo; and the
// resident memory and threads that one more open link costs.
// Usage: bench_link [MiB]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "direct/allowance.hpp"
#include "direct/link/channel_io.hpp"
#include "direct/link/link.hpp"
#include "support/app.hpp"
#include "support/lab.hpp"
#include "support/run.hpp"
#include "support/temp.hpp"

namespace {

namespace asio = boost::asio;
namespace connect = direct::connect;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// A sink that counts what it reads, or an echo.
struct Target {
  Target(const asio::any_io_executor& executor, bool echo)
      : acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(executor, serve(acceptor, received, echo), [](std::exception_ptr) {});
  }
  tcp::acceptor acceptor;
  std::shared_ptr<std::size_t> received = std::make_shared<std::size_t>(0);

  static asio::awaitable<void> serve(tcp::acceptor& acceptor, std::shared_ptr<std::size_t> received,
                                     bool echo) {
    for (;;) {
      auto socket =
          std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
      asio::co_spawn(acceptor.get_executor(), handle(socket, received, echo),
                     [](std::exception_ptr) {});
    }
  }
  static asio::awaitable<void> handle(std::shared_ptr<tcp::socket> socket,
                                      std::shared_ptr<std::size_t> received, bool echo) {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      boost::system::error_code error;
      const auto read = co_await socket->async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return;
      *received += read;
      if (echo)
        co_await asio::async_write(*socket, asio::buffer(buffer.data(), read), asio::use_awaitable);
    }
  }
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// A peer channel bridged to a TCP socket of ours.
asio::awaitable<tcp::socket> pipe(connect::Link& client, std::string label) {
  const auto executor = co_await asio::this_coro::executor;
  auto channel = client.peer->create_channel(std::move(label));
  auto io = connect::ChannelIo::create(channel, executor);
  co_await io->wait_open();
  tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket ours(executor);
  co_await ours.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket theirs = co_await acceptor.async_accept(asio::use_awaitable);
  asio::co_spawn(executor, io->bridge(std::move(theirs), std::optional<connect::Metering>()),
                 [io](std::exception_ptr) {});
  co_return ours;
}

struct Pair {
  std::optional<connect::Link> home, client;
};

asio::awaitable<void> join(test::lab::Lab& lab, Pair& pair, std::vector<connect::IceServer> servers,
                           bool relay_only, std::shared_ptr<App> app, tcp::endpoint target) {
  std::string offer, answer;
  {
    test::lab::Inside inside(lab.host("home"));
    std::optional<connect::LinkBridge> bridge(std::in_place);
    bridge->app = app;
    bridge->target = target;
    pair.home.emplace(
        co_await connect::Link::new_inner(servers, std::nullopt, std::move(bridge), relay_only));
    offer = co_await pair.home->local(true);
  }
  {
    test::lab::Inside inside(lab.host("peer"));
    pair.client.emplace(co_await connect::Link::with_relay_policy(servers, relay_only));
    pair.client->peer->set_remote_description(offer);
    answer = co_await pair.client->local(false);
  }
  pair.home->peer->set_remote_description(answer);
  co_await pair.home->wait_ready();
  co_await pair.client->wait_ready();
}

// MiB/s of `bytes` written to `socket` until the sink has them all.
asio::awaitable<double> bulk(tcp::socket& socket, Target& sink, std::size_t bytes) {
  const std::vector<std::uint8_t> chunk(1 << 16, 0x5a);
  const std::size_t start = *sink.received;
  const auto began = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
    co_await asio::async_write(socket, asio::buffer(chunk), asio::use_awaitable);
  }
  while (*sink.received - start < bytes) co_await sleep_for(std::chrono::milliseconds(1));
  const std::chrono::duration<double> took = Clock::now() - began;
  co_return bytes / took.count() / (1 << 20);
}

// p50 and p99 in ms of one 1 KiB message through the echo.
asio::awaitable<std::pair<double, double>> round_trips(tcp::socket& socket) {
  std::vector<std::uint8_t> message(1024, 1), answer(1024);
  std::vector<double> times;
  for (int i = 0; i < 300; ++i) {
    const auto began = Clock::now();
    co_await asio::async_write(socket, asio::buffer(message), asio::use_awaitable);
    co_await asio::async_read(socket, asio::buffer(answer), asio::use_awaitable);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  std::sort(times.begin(), times.end());
  co_return std::pair(times[times.size() / 2], times[times.size() * 99 / 100]);
}

long status(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 64;
  const std::size_t bytes = mib << 20;
  test::lab::Lab lab({"home", "peer"});
  test::TempDir dir;
  const auto app = test::make_app(dir / "state");
  direct::allowance::set_policy(*app, true, std::uint64_t{1} << 40);
  const auto credentials = lab.credentials();
  const std::vector<connect::IceServer> relay = {
      {{"turn:" + lab.turn().ipv4() + ":3478?transport=udp"},
       credentials.username,
       credentials.password}};
  const std::string uuid = "6f1c2a4e-9b7d-4c1a-8e2f-0a1b2c3d4e5f";
  test::run_task([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Target sink(executor, false), echo(executor, true);
    tcp::socket plain(executor);
    co_await plain.async_connect(sink.acceptor.local_endpoint(), asio::use_awaitable);
    const double baseline = co_await bulk(plain, sink, bytes);
    std::printf("plain TCP to the sink: %.1f MiB/s (%zu MiB)\n", baseline, mib);
    const std::vector<connect::IceServer> none;
    for (const bool relay_only : {false, true}) {
      const char* name = relay_only ? "relay-only" : "direct";
      Pair to_sink, to_echo;
      co_await join(lab, to_sink, relay_only ? relay : none, relay_only, app,
                    sink.acceptor.local_endpoint());
      auto socket = co_await pipe(*to_sink.client, "tamorix-tls-v1-" + uuid);
      const double rate = co_await bulk(socket, sink, bytes);
      std::printf("%s link: %.1f MiB/s, %.3fx plain TCP\n", name, rate, rate / baseline);
      co_await join(lab, to_echo, relay_only ? relay : none, relay_only, app,
                    echo.acceptor.local_endpoint());
      auto echoed = co_await pipe(*to_echo.client, "tamorix-tls-v1-" + uuid);
      const auto [p50, p99] = co_await round_trips(echoed);
      std::printf("%s link: 1 KiB round trip p50 %.2f ms, p99 %.2f ms\n", name, p50, p99);
    }
    // What more open links cost: four more pairs, eight links, all ready.
    const long rss = status("VmRSS"), threads = status("Threads");
    std::vector<Pair> pairs(4);
    for (auto& pair : pairs) {
      co_await join(lab, pair, none, false, app, echo.acceptor.local_endpoint());
    }
    std::printf("per open link: %.0f KiB resident, %.2f threads\n", (status("VmRSS") - rss) / 8.0,
                (status("Threads") - threads) / 8.0);
    std::fflush(stdout);
    pairs.clear();
    co_await sleep_for(std::chrono::milliseconds(500));
  }());
  std::_Exit(0);  // the sockets and servers of the run go with the process
}
