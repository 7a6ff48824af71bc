// The home's QUIC endpoint on loopback against the test client: Retry before
// every connection, ALPN and refusals, streams, and datagrams no client sends.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <ctime>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/crypto.hpp"
#include "core/secrets.hpp"
#include "direct/direct.hpp"
#include "direct/quic/connection.hpp"
#include "direct/quic/endpoint.hpp"
#include "support/quic_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using direct::quic::Bytes;

struct Counting : direct::quic::Observer {
  std::atomic<std::size_t> sent_datagrams{0};
  std::atomic<std::size_t> received_datagrams{0};
  std::atomic<std::size_t> send_errors{0};
  void sent(std::size_t datagrams, std::size_t) override { sent_datagrams += datagrams; }
  void send_failed(const boost::system::error_code&) override { ++send_errors; }
  void received(std::size_t datagrams, std::size_t) override { received_datagrams += datagrams; }
  void receive_failed(const boost::system::error_code&) override {}
};

struct Identity {
  std::string certificate_der;
  std::string key_der;
  std::string pin;
};

Identity make_identity() {
  const auto key = core::crypto::generate_p256();
  const auto certificate = core::crypto::self_signed(key, "t.local", std::time(nullptr));
  Identity identity;
  identity.certificate_der = core::crypto::certificate_der(certificate);
  identity.key_der = core::crypto::private_key_der(key);
  identity.pin = core::digest(identity.certificate_der);
  return identity;
}

// A home endpoint on 127.0.0.1 with a plain accept loop: refuses sources
// other than `allowed`, sends a Retry to unvalidated ones and echoes every
// stream of the connections it accepts.
class Home {
 public:
  // Without UDP checksums the kernel refuses segmented sends (EINVAL).
  enum class Checksums { kOn, kOff };
  explicit Home(std::string allowed = "127.0.0.1", Checksums checksums = Checksums::kOn)
      : allowed_(std::move(allowed)) {
    const Identity identity = make_identity();
    pin = identity.pin;
    asio::ip::udp::socket socket(io_, {asio::ip::address_v4::loopback(), 0});
    if (checksums == Checksums::kOff) {
      const int on = 1;
      EXPECT_EQ(::setsockopt(socket.native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    server_ = std::make_shared<direct::quic::Server>(
        std::move(socket),
        direct::quic::server_config(
            Bytes(identity.certificate_der.begin(), identity.certificate_der.end()),
            Bytes(identity.key_der.begin(), identity.key_der.end())),
        observer);
    endpoint = server_->local_endpoint();
    using namespace asio::experimental::awaitable_operators;
    asio::co_spawn(io_, server_->run() || accept_loop(), [](std::exception_ptr, auto) {});
    thread_ = std::thread([this] { io_.run_for(60s); });
  }
  // Closing the endpoint ends every task of it; then the thread returns.
  ~Home() {
    asio::post(io_, [this] { server_->close(); });
    thread_.join();
  }

  // Runs `function` on the endpoint's thread and returns its result.
  template <typename Function>
  auto on_loop(Function function) {
    std::promise<decltype(function())> result;
    asio::post(io_, [&] { result.set_value(function()); });
    return result.get_future().get();
  }
  std::size_t connections() {
    return on_loop([this] { return server_->connections(); });
  }
  std::size_t scheduled() {
    return on_loop([this] { return server_->scheduled(); });
  }
  // Ends the session accepted last, as revocation would.
  void close_last_session() {
    on_loop([this] {
      sessions_.back()->close(0, "direct session ended");
      return 0;
    });
  }

  std::shared_ptr<Counting> observer = std::make_shared<Counting>();
  asio::ip::udp::endpoint endpoint;
  std::string pin;
  std::atomic<int> incoming{0};
  std::atomic<int> refused{0};
  std::atomic<int> retries{0};
  std::atomic<int> accepted{0};
  std::atomic<int> failed{0};

 private:
  asio::awaitable<void> echo(std::shared_ptr<direct::quic::Session> session, std::int64_t id) {
    try {
      for (;;) {
        Bytes bytes = co_await session->read(id, 8192);
        if (bytes.empty()) break;
        co_await session->write(id, std::move(bytes));
      }
      co_await session->finish(id);
    } catch (const std::exception&) {
    }
    session->release(id);
  }

  asio::awaitable<void> serve(std::shared_ptr<direct::quic::Session> session) {
    try {
      for (;;) {
        const auto id = co_await session->next_stream(direct::quic::Clock::time_point::max());
        if (id) asio::co_spawn(io_, echo(session, *id), [](std::exception_ptr) {});
      }
    } catch (const std::exception&) {
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto attempt = co_await server_->next_incoming(direct::quic::Clock::time_point::max());
      if (!attempt) co_return;
      ++incoming;
      if (attempt->remote.address().to_string() != allowed_) {
        ++refused;
        server_->refuse(*attempt);
        continue;
      }
      if (!attempt->validated()) {
        if (server_->retry(*attempt)) ++retries;
        continue;
      }
      try {
        auto session = co_await server_->accept(std::move(*attempt));
        sessions_.push_back(session);
        ++accepted;
        asio::co_spawn(io_, serve(session), [](std::exception_ptr) {});
      } catch (const std::exception&) {
        ++failed;
      }
    }
  }

  std::string allowed_;
  asio::io_context io_;
  std::shared_ptr<direct::quic::Server> server_;
  std::vector<std::shared_ptr<direct::quic::Session>> sessions_;
  std::thread thread_;
};

TEST(QuicEndpoint, RetriesFirstThenServesStreamsWithTheAlpnAndPin) {
  Home home;
  test::QuicClient::Options options;
  options.pin = home.pin;
  test::QuicClient client(home.endpoint, options);
  ASSERT_TRUE(client.wait_handshake(5s));
  // The client finishes its handshake before the home reads its Finished.
  for (int i = 0; i < 200 && home.accepted.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(client.counters().retries, 1u);
  EXPECT_EQ(home.incoming.load(), 2);
  EXPECT_EQ(home.retries.load(), 1);
  EXPECT_EQ(home.accepted.load(), 1);

  // A short echo and one larger than every window, both ended by FIN.
  const std::int64_t small = client.open_stream();
  const std::int64_t large = client.open_stream();
  ASSERT_GE(small, 0);
  ASSERT_GE(large, 0);
  std::string bulk(3 << 20, '\0');
  for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i * 7 + i / 4096);
  client.send(small, "hello", true);
  client.send(large, bulk, true);
  EXPECT_TRUE(client.wait_stream(
      small, [](const std::string& got, bool fin, bool) { return fin && got == "hello"; }, 5s));
  EXPECT_TRUE(client.wait_stream(
      large, [&](const std::string& got, bool fin, bool) { return fin && got == bulk; }, 30s));

  // The endpoint goes on accepting other clients.
  test::QuicClient second(home.endpoint, options);
  EXPECT_TRUE(second.wait_handshake(5s));
}

TEST(QuicEndpoint, HandshakesFailWithTheWrongAlpnOrPinAndRefusedSources) {
  {
    Home home;
    test::QuicClient::Options options;
    options.alpn = "h3";
    test::QuicClient client(home.endpoint, options);
    const auto closed = client.wait_closed(5s);
    ASSERT_TRUE(closed);
    EXPECT_FALSE(client.wait_handshake(10ms));
    // No application protocol: TLS alert 120 as a CRYPTO_ERROR.
    EXPECT_EQ(closed->code, 0x178u);
  }
  {
    Home home("127.0.0.2");
    test::QuicClient client(home.endpoint, {});
    const auto closed = client.wait_closed(5s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 0x2u);  // CONNECTION_REFUSED
    EXPECT_GE(home.refused.load(), 1);
    EXPECT_EQ(home.retries.load(), 0);
  }
  {
    // A token no Retry of this endpoint made: closed at once with INVALID_TOKEN.
    Home home;
    test::QuicClient::Options options;
    options.forged_token = std::string(1, '\xb6') + std::string(60, 'x');
    test::QuicClient client(home.endpoint, options);
    const auto closed = client.wait_closed(5s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, 0xbu);
    EXPECT_EQ(home.incoming.load(), 0);
  }
}

TEST(QuicEndpoint, IdleConnectionsLeaveTheActiveOnesTimersAloneAndClosedOnesLeave) {
  Home home;
  test::QuicClient::Options options;
  options.pin = home.pin;
  constexpr int kIdle = 20;
  std::vector<std::unique_ptr<test::QuicClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<test::QuicClient>(home.endpoint, options));
    ASSERT_TRUE(idle.back()->wait_handshake(5s));
  }
  test::QuicClient active(home.endpoint, options);
  ASSERT_TRUE(active.wait_handshake(5s));
  for (int i = 0; i < 400 && home.accepted.load() < kIdle + 1; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(home.accepted.load(), kIdle + 1);
  // Every connection has its one deadline (its idle limit at the latest).
  EXPECT_EQ(home.connections(), kIdle + 1u);
  EXPECT_EQ(home.scheduled(), kIdle + 1u);

  // The active connection's acknowledgement, loss and pacing timers run
  // while the idle ones wait seconds for theirs.
  const std::int64_t stream = active.open_stream();
  ASSERT_GE(stream, 0);
  const std::string bulk(1 << 20, 'q');
  active.send(stream, bulk, true);
  EXPECT_TRUE(active.wait_stream(
      stream, [&](const std::string& got, bool fin, bool) { return fin && got == bulk; }, 10s));

  // Its closing period lasts a few loopback probe timeouts, far less than the
  // idle connections' next deadline (the 10 s keep-alive); then it is gone
  // from the endpoint and from the queue.
  home.close_last_session();
  const auto closed = active.wait_closed(2s);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->application);
  EXPECT_EQ(closed->code, 0u);
  for (int i = 0; i < 400 && home.connections() > kIdle; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(home.connections(), std::size_t{kIdle});
  EXPECT_EQ(home.scheduled(), std::size_t{kIdle});
  for (const auto& client : idle) EXPECT_FALSE(client->wait_closed(0ms));
}

TEST(QuicEndpoint, SendsDatagramByDatagramWhereTheKernelWillNotSegment) {
  for (const auto checksums : {Home::Checksums::kOn, Home::Checksums::kOff}) {
    SCOPED_TRACE(checksums == Home::Checksums::kOn ? "segmented" : "one by one");
    Home home("127.0.0.1", checksums);
    test::QuicClient::Options options;
    options.pin = home.pin;
    test::QuicClient client(home.endpoint, options);
    ASSERT_TRUE(client.wait_handshake(5s));
    const std::int64_t stream = client.open_stream();
    ASSERT_GE(stream, 0);
    const std::string bulk(1 << 20, 's');
    client.send(stream, bulk, true);
    EXPECT_TRUE(client.wait_stream(
        stream, [&](const std::string& got, bool fin, bool) { return fin && got == bulk; }, 10s));
    // The refused segmented send is no socket error, and datagrams are
    // counted, not sends: the echo needed at least this many.
    EXPECT_EQ(home.observer->send_errors.load(), 0u);
    EXPECT_GT(home.observer->sent_datagrams.load(), bulk.size() / direct::quic::kPacketSize);
  }
}

TEST(QuicOutgoing, CountsEverySegmentAsADatagram) {
  struct Case {
    std::size_t size;
    std::size_t segment;
    std::size_t datagrams;
  };
  const Case cases[] = {{2800, 1200, 3}, {3600, 1200, 3}, {1200, 0, 1}, {700, 1200, 1}, {1, 1, 1}};
  for (const auto& test : cases) {
    SCOPED_TRACE(std::to_string(test.size) + "/" + std::to_string(test.segment));
    direct::quic::Outgoing outgoing{Bytes(test.size), {}, {}, test.segment};
    EXPECT_EQ(outgoing.datagrams(), test.datagrams);
  }
}

// An Initial header that passes the first checks, with an undecryptable body.
Bytes fake_initial(std::uint32_t version, std::size_t size, std::uint8_t id) {
  Bytes packet = {0xc3, static_cast<std::uint8_t>(version >> 24),
                  static_cast<std::uint8_t>(version >> 16), static_cast<std::uint8_t>(version >> 8),
                  static_cast<std::uint8_t>(version)};
  packet.push_back(8);
  for (int i = 0; i < 8; ++i) packet.push_back(static_cast<std::uint8_t>(id + i));
  packet.push_back(8);
  for (int i = 0; i < 8; ++i) packet.push_back(static_cast<std::uint8_t>(0x50 + i));
  packet.push_back(0);  // no token
  const std::size_t rest = size - packet.size() - 2;
  packet.push_back(static_cast<std::uint8_t>(0x40 | (rest >> 8)));
  packet.push_back(static_cast<std::uint8_t>(rest & 0xff));
  packet.resize(size, 0x11);
  return packet;
}

TEST(QuicEndpoint, DatagramsNoClientSendsChangeNothing) {
  Home home;
  asio::io_context io;
  asio::ip::udp::socket raw(io, {asio::ip::address_v4::loopback(), 0});
  raw.non_blocking(false);
  auto answer = [&](const Bytes& datagram) -> std::optional<std::size_t> {
    raw.send_to(asio::buffer(datagram), home.endpoint);
    std::array<std::uint8_t, 2048> buffer;
    raw.non_blocking(true);
    for (int i = 0; i < 40; ++i) {
      boost::system::error_code error;
      const std::size_t size = raw.receive(asio::buffer(buffer), 0, error);
      if (!error) return size;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  };
  struct Case {
    const char* name;
    Bytes datagram;
    bool answered;
  };
  Bytes short_header(60, 0x41);
  Bytes small_short_header(30, 0x41);
  const std::vector<Case> cases = {
      {"one byte", {0xc0}, false},
      {"truncated long header", Bytes{0xc3, 0, 0, 0, 1, 20, 1, 2}, false},
      // A long header of an unknown version: large enough to be answered.
      {"oversized, unknown version", Bytes(65000, 0xee), true},
      // Version negotiation only for datagrams an Initial could be.
      {"unknown version, full size", fake_initial(0x1a2a3a4a, 1200, 1), true},
      {"unknown version bait, small", fake_initial(0x1a2a3a4a, 200, 2), false},
      {"version negotiation packet", fake_initial(0, 1200, 3), false},
      {"short Initial", fake_initial(1, 600, 4), false},
      // Unknown connection: a stateless reset, shorter than its trigger.
      {"short header, unknown id", short_header, true},
      {"tiny short header", small_short_header, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto size = answer(test.datagram);
    EXPECT_EQ(size.has_value(), test.answered);
    // Never more than was sent: no amplification.
    if (size) {
      EXPECT_LT(*size, test.datagram.size());
    }
  }
  EXPECT_EQ(home.incoming.load(), 0);

  // Ten thousand Initials from one source: the waiting attempts stay
  // bounded, and a real client still gets through afterwards.
  raw.non_blocking(false);
  for (int i = 0; i < 10000; ++i) {
    raw.send_to(asio::buffer(fake_initial(1, 1200, static_cast<std::uint8_t>(i))), home.endpoint);
  }
  test::QuicClient client(home.endpoint, {});
  EXPECT_TRUE(client.wait_handshake(10s));
  EXPECT_LE(home.incoming.load(), 10002);
}

}  // namespace
