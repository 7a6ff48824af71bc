// The link benchmark for bench/link.sh, inside the test lab: two hosts, "home"
// and "peer", and coturn. The home serves a file of MiB megabytes on its real
// encrypted listener. Measured: curl inside the home downloading it over TLS
// straight from the listener (the baseline), and curl inside the peer
// downloading it through a byte-pipe channel of a home-to-home link, direct
// (host candidates) and relay-only through coturn; the round trip of one 1 KiB
// message through a link to an echo; the resident memory and threads that one
// more open link costs.
// Usage: bench_link [MiB [ceiling]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>

#include "core/descriptor.hpp"
#include "core/http/file_body.hpp"
#include "core/http/router.hpp"
#include "core/tls.hpp"
#include "direct/allowance.hpp"
#include "direct/assoc/association.hpp"
#include "direct/direct.hpp"
#include "support/app.hpp"
#include "support/lab.hpp"
#include "support/link_lab.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"

namespace {

namespace asio = boost::asio;
namespace connect = direct::connect;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> echo(tcp::socket socket) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    boost::system::error_code error;
    const auto read = co_await socket.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    co_await asio::async_write(socket, asio::buffer(buffer.data(), read),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
  }
}

asio::awaitable<void> serve_echo(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    boost::system::error_code error;
    tcp::socket socket =
        co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    asio::co_spawn(acceptor->get_executor(), echo(std::move(socket)), asio::detached);
  }
}

// p50 and p99 in ms of one 1 KiB message through the echo at `port`.
asio::awaitable<std::pair<double, double>> round_trips(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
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

// MiB/s of `mib` MiB in 16 KiB messages from one association to another in
// memory, on one thread: DTLS, SCTP and the channels without any I/O, the
// ceiling of what the stack moves over one link.
double ceiling(std::size_t mib) {
  using direct::assoc::Association;
  const auto client_identity = core::tls::DtlsIdentity::generate();
  const auto server_identity = core::tls::DtlsIdentity::generate();
  Association client(client_identity, true, server_identity.fingerprint());
  Association server(server_identity, false, client_identity.fingerprint());
  std::size_t received = 0;
  bool up = false;
  const auto carry = [&] {
    for (bool moved = true; moved;) {
      moved = false;
      for (auto [from, to] : {std::pair{&client, &server}, std::pair{&server, &client}}) {
        for (const auto& datagram : from->take_datagrams()) {
          to->received(datagram);
          moved = true;
        }
      }
      moved = server.poll() || moved;
      for (const auto& event : server.take_events()) {
        if (event.kind == direct::assoc::AssocEvent::Kind::kChannel &&
            event.channel.kind == direct::assoc::ChannelEvent::Kind::kMessage) {
          received += event.channel.data.size();
        }
      }
      for (const auto& event : client.take_events()) {
        if (event.kind == direct::assoc::AssocEvent::Kind::kUp) up = true;
      }
    }
  };
  server.start();
  client.start();
  while (!up) {
    carry();
    client.tick();
    server.tick();
  }
  const auto channel = client.open("bulk");
  const std::vector<std::uint8_t> message(16384, 0x5a);
  const std::size_t bytes = mib << 20;
  const auto began = Clock::now();
  std::size_t sent = 0;
  while (received < bytes) {
    while (sent < bytes && client.buffered(channel) < (1 << 17)) {
      client.send(channel, true, message);
      sent += message.size();
    }
    carry();
    if (Clock::now() - began > std::chrono::seconds(60)) break;
  }
  const std::chrono::duration<double> took = Clock::now() - began;
  return received / took.count() / (1 << 20);
}

long status(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// MiB/s of a curl download (its own figure), or 0 when it failed.
double download(const test::lab::Host& host, const std::vector<std::string>& argv) {
  const auto result = host.run(argv);
  if (result.status != 0) {
    std::fprintf(stderr, "curl failed (%d): %s\n", result.status, result.err.c_str());
    return 0;
  }
  return std::stod(result.out) / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 64;
  if (argc > 2 && std::string(argv[2]) == "ceiling") {  // only that, for a profiler
    std::printf("association in memory: %.1f MiB/s\n", ceiling(mib));
    return 0;
  }
  test::lab::Lab lab({"home", "peer"});
  test::TempDir dir;
  const auto app = test::make_app(dir / "state", Config::fresh(), "https://studio.local:19477");
  direct::allowance::set_policy(*app, true, std::uint64_t{1} << 40);

  const auto file = dir / "blob";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t i = 0; i < mib; ++i) out.write(block.data(), block.size());
  }
  auto router = test::file_router("/blob", file);

  std::printf("association in memory, one thread (the stack's ceiling): %.1f MiB/s\n",
              ceiling(mib));
  std::fflush(stdout);
  const auto credentials = lab.credentials();
  const std::vector<connect::IceServer> relay = {
      {{"turn:" + lab.turn().ipv4() + ":3478?transport=udp"},
       credentials.username,
       credentials.password}};
  const std::vector<connect::IceServer> none;
  {
    test::link_lab::Homes homes(lab, app, router);
    const std::vector<std::string> speed = {"-o", "/dev/null", "-w", "%{speed_download}"};
    auto straight = homes.curl(0, "/blob", speed);
    // Straight to the listener inside the home.
    for (std::size_t i = 0; i + 1 < straight.size(); ++i) {
      if (straight[i] == "--connect-to") {
        straight[i] = "--resolve";
        straight[i + 1] = std::string(test::link_lab::Homes::kHost) + ":19477:127.0.0.1";
      }
    }
    const double baseline = download(lab.host("home"), straight);
    std::printf("TLS straight to the listener: %.1f MiB/s (%zu MiB)\n", baseline, mib);
    std::fflush(stdout);

    auto acceptor = homes.home().run<std::shared_ptr<tcp::acceptor>>(
        [&]() -> asio::awaitable<std::shared_ptr<tcp::acceptor>> {
          auto made = std::make_shared<tcp::acceptor>(
              co_await asio::this_coro::executor,
              tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
          asio::co_spawn(made->get_executor(), serve_echo(made), asio::detached);
          co_return made;
        });
    const tcp::endpoint echo_at = acceptor->local_endpoint();

    for (const bool relay_only : {false, true}) {
      const char* name = relay_only ? "relay-only" : "direct";
      const auto joined = homes.join(relay_only ? relay : none, relay_only);
      if (joined.home_relayed != relay_only) std::printf("(%s: unexpected pair)\n", name);
      const double rate = download(lab.host("peer"), homes.curl(joined.port, "/blob", speed));
      std::printf("%s link: %.1f MiB/s, %.3fx TLS straight to the listener\n", name, rate,
                  rate / baseline);
      const auto to_echo = homes.join(relay_only ? relay : none, relay_only, echo_at);
      const auto [p50, p99] = homes.peer().run<std::pair<double, double>>(
          [port = to_echo.port] { return round_trips(port); });
      std::printf("%s link: 1 KiB round trip p50 %.2f ms, p99 %.2f ms\n", name, p50, p99);
      std::fflush(stdout);
      homes.drop();
    }
    // What more open links cost: four more pairs, eight links, all ready.
    const long rss = status("VmRSS"), threads = status("Threads");
    for (int i = 0; i < 4; ++i) homes.join(none, false, echo_at);
    std::printf("per open link: %.0f KiB resident, %.2f threads\n", (status("VmRSS") - rss) / 8.0,
                (status("Threads") - threads) / 8.0);
    std::fflush(stdout);
    homes.home().run<void>([acceptor]() -> asio::awaitable<void> {
      acceptor->close();
      co_return;
    });
  }
  std::_Exit(0);  // what the run left on its loops goes with the process
}
