// The QUIC route's data path for bench/quic.sh, in one process inside the
// script's network namespace: the encrypted local listener with one route,
// GET /download (a FILE of the caller's), a QUIC endpoint on HOME:0 that sends
// a Retry to every new source and serves each connection with the route's own
// session (every stream bridged to the listener), and the test QUIC client.
// Prints, one per line: the handshake times (Retry included) as p50 and p99
// over ROUNDS connections, and the median seconds of three downloads of FILE
// through a QUIC stream and of three straight over TCP+TLS to the listener.
// Usage: bench_quic STATE FILE HOME ROUNDS
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app.hpp"
#include "core/crypto.hpp"
#include "core/http/file_body.hpp"
#include "core/http/router.hpp"
#include "core/secrets.hpp"
#include "direct/quic/connection.hpp"
#include "direct/quic/endpoint.hpp"
#include "direct/quic_route.hpp"
#include "lan/listener.hpp"
#include "support/app.hpp"
#include "support/quic_client.hpp"
#include "support/tls_client.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Quiet : direct::quic::Observer {
  void sent(std::size_t, std::size_t) override {}
  void send_failed(const boost::system::error_code&) override {}
  void received(std::size_t, std::size_t) override {}
  void receive_failed(const boost::system::error_code&) override {}
};

asio::awaitable<void> accept_all(std::shared_ptr<App> app,
                                 std::shared_ptr<direct::quic::Server> server, std::string device) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await server->next_incoming(direct::quic::Clock::time_point::max());
    if (!incoming) co_return;
    if (!incoming->validated()) {
      server->retry(*incoming);
      continue;
    }
    try {
      auto session = co_await server->accept(std::move(*incoming));
      asio::co_spawn(executor, direct::serve_connection(app, session, device),
                     [](std::exception_ptr) {});
    } catch (const std::exception&) {
    }
  }
}

constexpr int kDownloads = 3;

// The middle value; a failed run (-1) counts as the slowest.
double median(std::vector<double> times) {
  for (auto& time : times) {
    if (time < 0) time = std::numeric_limits<double>::infinity();
  }
  std::sort(times.begin(), times.end());
  const double middle = times[times.size() / 2];
  return std::isinf(middle) ? -1.0 : middle;
}

std::string download_request() {
  return "GET /download HTTP/1.1\r\nHost: studio.local:19477\r\nConnection: close\r\n\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: bench_quic STATE FILE HOME ROUNDS\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path state = argv[1];
  const std::filesystem::path file = argv[2];
  const auto home_address = asio::ip::make_address(argv[3]);
  const int rounds = std::stoi(argv[4]);
  Config config = Config::fresh();
  config.direct_enabled = true;
  auto app = test::make_app(state, config, "https://studio.local:19477");
  const lan::Identity identity = lan::prepare(state, "studio.local");
  const std::string device = core::new_uuid();
  app->db.lock()
      ->prepare(
          "INSERT INTO native_devices(id,label,public_key,created,last_seen) "
          "VALUES(?1,'bench','key',1,1)")
      .bind_all(device)
      .run();

  auto router = test::file_router("/download", file);
  // Both contexts live until the process ends: the long-task group that the
  // listener joined outlives main().
  asio::io_context& listener_io = *new asio::io_context;
  auto listener_work = asio::make_work_guard(listener_io);
  lan::start(app, identity, router, listener_io.get_executor());
  std::thread listener_thread([&] { listener_io.run(); });

  const auto certificate = core::crypto::certificate_from_pem(identity.certificate);
  const std::string certificate_der = core::crypto::certificate_der(certificate);
  const std::string key_der =
      core::crypto::private_key_der(core::crypto::private_key_from_pem(identity.key));
  asio::io_context& quic_io = *new asio::io_context;
  auto server = std::make_shared<direct::quic::Server>(
      asio::ip::udp::socket(quic_io, {home_address, 0}),
      direct::quic::server_config(
          direct::quic::Bytes(certificate_der.begin(), certificate_der.end()),
          direct::quic::Bytes(key_der.begin(), key_der.end())),
      std::make_shared<Quiet>());
  const auto endpoint = server->local_endpoint();
  {
    using namespace asio::experimental::awaitable_operators;
    asio::co_spawn(quic_io, server->run() || accept_all(app, server, device),
                   [](std::exception_ptr, auto) {});
  }
  std::thread quic_thread([&] { quic_io.run(); });

  test::QuicClient::Options options;
  options.source = home_address;
  options.pin = core::digest(certificate_der);
  std::vector<double> handshakes;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    test::QuicClient client(endpoint, options);
    if (!client.wait_handshake(5s)) {
      const auto closed = client.wait_closed(0ms);
      std::cerr << "handshake failed: " << (closed ? closed->reason : "no answer") << " "
                << (closed ? closed->code : 0) << "\n";
      return 1;
    }
    handshakes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(handshakes.begin(), handshakes.end());
  std::cout << handshakes[handshakes.size() / 2] << "\n"
            << handshakes[std::min(handshakes.size() - 1, handshakes.size() * 99 / 100)] << "\n";

  const auto expected = std::filesystem::file_size(file);
  auto timed = [&](std::uint16_t port) {
    test::TlsClient tls(port, identity.certificate, "studio.local");
    if (!tls.secured()) return -1.0;
    const auto start = Clock::now();
    tls.send(download_request());
    const std::string answer = tls.receive_all(120s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return answer.size() > expected ? seconds : -1.0;
  };
  test::QuicClient client(endpoint, options);
  if (!client.wait_handshake(5s)) return 1;
  // Interleaved, so that both see the same load on the machine; each a new
  // stream on the same connection.
  std::vector<double> quic_times;
  std::vector<double> tls_times;
  for (int i = 0; i < kDownloads; ++i) {
    quic_times.push_back(timed(client.tunnel()));
    tls_times.push_back(timed(lan::kListenerPort));
  }
  std::cout << median(quic_times) << "\n" << median(tls_times) << std::endl;

  app->shutdown_requested = true;
  asio::post(quic_io, [server] { server->close(); });
  quic_io.stop();
  listener_io.stop();
  quic_thread.join();
  listener_thread.join();
  return 0;
}
