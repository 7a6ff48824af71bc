// Links home to home inside a network namespace of the test, whose "public"
// test addresses sit on its loopback: ready channel, admission, the byte pipe
// into TCP, and the close on drop; and in the lab, relayed through coturn (also
// over TLS only) and carrying curl's TLS to the encrypted listener.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "app/app.hpp"
#include "core/descriptor.hpp"
#include "core/http/file_body.hpp"
#include "core/http/router.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "direct/allowance.hpp"
#include "direct/assoc/sctp.hpp"
#include "direct/connect.hpp"
#include "direct/direct.hpp"
#include "direct/link/channel_io.hpp"
#include "direct/link/link.hpp"
#include "support/app.hpp"
#include "support/lab.hpp"
#include "support/link_lab.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/run.hpp"
#include "support/temp.hpp"

namespace {

namespace asio = boost::asio;
namespace connect = direct::connect;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kUuid = "6f1c2a4e-9b7d-4c1a-8e2f-0a1b2c3d4e5f";

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Polls `done` every 5 ms for at most `limit`.
asio::awaitable<bool> eventually(std::function<bool()> done,
                                 std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await core::sleep_for(5ms);
  }
  co_return true;
}

// A TCP server on 127.0.0.1 that echoes (or only swallows) every connection
// and counts them. Its tasks share the counts, never the server.
struct Server {
  struct Counts {
    std::size_t accepted = 0;
    std::size_t finished = 0;
    std::string received;  // by every connection, in arrival order
  };
  Server(const asio::any_io_executor& executor, bool echo)
      : acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(executor, serve(acceptor, counts, echo), [](std::exception_ptr) {});
  }
  tcp::acceptor acceptor;
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();

  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
  std::size_t accepted() const { return counts->accepted; }
  std::size_t finished() const { return counts->finished; }

  static asio::awaitable<void> serve(tcp::acceptor& acceptor, std::shared_ptr<Counts> counts,
                                     bool echo) {
    for (;;) {
      auto socket =
          std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
      ++counts->accepted;
      asio::co_spawn(acceptor.get_executor(), handle(socket, counts, echo),
                     [](std::exception_ptr) {});
    }
  }
  static asio::awaitable<void> handle(std::shared_ptr<tcp::socket> socket,
                                      std::shared_ptr<Counts> counts, bool echo) {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      boost::system::error_code error;
      const auto read = co_await socket->async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      if (error) break;
      counts->received.append(reinterpret_cast<const char*>(buffer.data()), read);
      if (echo) {
        co_await asio::async_write(*socket, asio::buffer(buffer.data(), read), asio::use_awaitable);
      }
    }
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
    ++counts->finished;
  }
};

class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    network_.emplace(std::vector<std::string>{"192.88.99.1", "192.88.99.2"});
    if (!network_->entered()) GTEST_SKIP() << network_->failure();
    app_ = test::make_app(dir_ / "state");
  }

  static direct::ice::Settings on(const std::string& address, bool controlling) {
    direct::ice::Settings settings;
    settings.controlling = controlling;
    settings.interfaces = {address};
    return settings;
  }

  connect::Link home_link(const asio::any_io_executor& executor, tcp::endpoint target) {
    return connect::Link::over(connect::PeerConnection::create(executor, on("192.88.99.1", true)),
                               std::nullopt, connect::LinkBridge{app_, target});
  }
  static connect::Link client_link(const asio::any_io_executor& executor) {
    return connect::Link::over(connect::PeerConnection::create(executor, on("192.88.99.2", false)),
                               std::nullopt, std::nullopt);
  }
  // Exchanges the descriptions as the owners do and waits until both are ready.
  static asio::awaitable<void> join(connect::Link& home, connect::Link& client) {
    const std::string offer = co_await home.local(true);
    EXPECT_NE(offer.find("a=candidate:"), std::string::npos) << offer;
    EXPECT_NE(offer.find("192.88.99.1"), std::string::npos) << offer;
    client.peer->set_remote_description(offer);
    const std::string answer = co_await client.local(false);
    home.peer->set_remote_description(answer);
    co_await home.wait_ready();
    co_await client.wait_ready();
  }

  test::TempDir dir_;
  std::optional<test::NetworkNamespace> network_;
  std::shared_ptr<App> app_;
};

// A client channel bridged to a TCP connection of the test: what the test
// writes on `socket` reaches the home's target, and back.
struct ClientPipe {
  std::shared_ptr<connect::DataChannel> channel;
  std::shared_ptr<connect::ChannelIo> io;
  tcp::socket socket;
  std::optional<std::exception_ptr> ended;  // the client bridge's outcome
};

asio::awaitable<std::shared_ptr<ClientPipe>> open_pipe(connect::Link& client, std::string label) {
  const auto executor = co_await asio::this_coro::executor;
  auto channel = client.peer->create_channel(std::move(label));
  auto io = connect::ChannelIo::create(channel, executor);
  co_await io->wait_open();
  tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
  auto pipe = std::make_shared<ClientPipe>(ClientPipe{channel, io, tcp::socket(executor), {}});
  co_await pipe->socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
  asio::co_spawn(executor, io->bridge(std::move(accepted), std::optional<connect::Metering>()),
                 [pipe](std::exception_ptr error) { pipe->ended = error; });
  co_return pipe;
}

TEST_F(Link, BytePipeCarriesATcpStreamByteExactBothWaysAndEndsCleanly) {
  test::run_task([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Server echo(executor, true);
    auto home = home_link(executor, echo.endpoint());
    auto client = client_link(executor);
    co_await join(home, client);
    EXPECT_FALSE(connect::relayed(*home.peer)) << "a host pair";

    auto pipe = co_await open_pipe(client, std::string("tamorix-tls-v1-") + kUuid);
    Bytes sent(4 << 20);
    std::mt19937 random(11);
    for (auto& byte : sent) byte = static_cast<std::uint8_t>(random());
    Bytes received(sent.size());
    co_await ([&]() -> asio::awaitable<void> {
      co_await asio::async_write(pipe->socket, asio::buffer(sent), asio::use_awaitable);
      pipe->socket.shutdown(tcp::socket::shutdown_send);
    }() && asio::async_read(pipe->socket, asio::buffer(received), asio::use_awaitable));
    EXPECT_TRUE(received == sent) << "echoed bytes differ";
    // The echo's end of stream comes back as the end of the client's socket.
    boost::system::error_code error;
    std::uint8_t extra = 0;
    co_await pipe->socket.async_read_some(asio::buffer(&extra, 1),
                                          asio::redirect_error(asio::use_awaitable, error));
    EXPECT_EQ(error, asio::error::eof);
    EXPECT_TRUE(co_await eventually([&] { return pipe->ended.has_value(); }));
    if (pipe->ended && *pipe->ended) {
      try {
        std::rethrow_exception(*pipe->ended);
      } catch (const std::exception& failure) {
        ADD_FAILURE() << "client bridge: " << failure.what();
      }
    }
    EXPECT_EQ(echo.finished(), 1u);
    // The home's task closes its channel once the bridge is done.
    EXPECT_TRUE(co_await eventually([&] { return pipe->channel->is_closed(); }));
  }());
}

TEST_F(Link, AdmitsEightLabelledChannelsAndClosesTheRestAtOnce) {
  test::run_task([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Server hold(executor, false);
    auto home = home_link(executor, hold.endpoint());
    auto client = client_link(executor);
    co_await join(home, client);
    const std::string uuids[] = {
        "6f1c2a4e-9b7d-4c1a-8e2f-0a1b2c3d4e50",   "6F1C2A4E9B7D4C1A8E2F0A1B2C3D4E51",
        "{6f1c2a4e-9b7d-4c1a-8e2f-0a1b2c3d4e52}", "urn:uuid:6f1c2a4e-9b7d-4c1a-8e2f-0a1b2c3d4e53",
        "6f1c2a4e-9b7d-4c1a-8e2f-0a1b2c3d4e54",   "6f1c2a4e-9b7d-4c1a-8e2f-0a1b2c3d4e55",
        "6f1c2a4e-9b7d-4c1a-8e2f-0a1b2c3d4e56",   "6f1c2a4e-9b7d-4c1a-8e2f-0a1b2c3d4e57",
    };
    std::vector<std::shared_ptr<ClientPipe>> admitted;
    for (const auto& uuid : uuids) {
      admitted.push_back(co_await open_pipe(client, "tamorix-tls-v1-" + uuid));
    }
    EXPECT_TRUE(co_await eventually([&] { return hold.accepted() == 8; }));

    struct Refused {
      const char* why;
      std::string label;
    };
    const Refused refused[] = {
        {"a ninth channel", std::string("tamorix-tls-v1-") + kUuid},
        {"a browser channel on a native session", std::string("tamorix-browser-v2-") + kUuid},
        {"no UUID", "tamorix-tls-v1-"},
        {"not a UUID", "tamorix-tls-v1-not-a-uuid"},
        {"unknown label", "something-else"},
    };
    std::vector<std::shared_ptr<connect::DataChannel>> channels;
    for (const auto& item : refused) channels.push_back(client.peer->create_channel(item.label));
    for (std::size_t i = 0; i < channels.size(); ++i) {
      const auto& channel = channels[i];
      EXPECT_TRUE(co_await eventually([&] { return channel->is_closed(); }, 5s)) << refused[i].why;
    }
    for (const auto& pipe : admitted) EXPECT_FALSE(pipe->channel->is_closed());
    EXPECT_EQ(hold.accepted(), 8u);

    // One of the eight ends; its permit lets the next one in.
    admitted[0]->socket.close();
    EXPECT_TRUE(co_await eventually([&] { return admitted[0]->channel->is_closed(); }));
    // The home's task has ended once its TCP connection has.
    EXPECT_TRUE(co_await eventually([&] { return hold.finished() == 1; }));
    auto next = co_await open_pipe(client, std::string("tamorix-tls-v1-") + kUuid);
    EXPECT_TRUE(co_await eventually([&] { return hold.accepted() == 9; }));
    EXPECT_FALSE(next->channel->is_closed());
  }());
}

// A frame that breaks the pipe's rules closes the channel, and what the peer
// sent after it never reaches TCP: it would follow a gap in the stream.
TEST_F(Link, NothingAfterABrokenFrameReachesTheStream) {
  test::run_task([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Server sink(executor, false);
    auto home = home_link(executor, sink.endpoint());
    auto client = client_link(executor);
    co_await join(home, client);
    auto channel = client.peer->create_channel(std::string("tamorix-tls-v1-") + kUuid);
    EXPECT_TRUE(co_await eventually([&] { return channel->is_open(); }));
    EXPECT_TRUE(co_await eventually([&] { return sink.accepted() == 1; }));
    const Bytes before = {0, 'b', 'e', 'f', 'o', 'r', 'e'};
    const Bytes broken = {2, 'x'};
    const Bytes after = {0, 'a', 'f', 't', 'e', 'r'};
    // In one go: the three arrive in the same read of the home's association.
    channel->send(true, before);
    channel->send(true, broken);
    for (int i = 0; i < 20; ++i) channel->send(true, after);
    EXPECT_TRUE(co_await eventually([&] { return channel->is_closed(); }));
    EXPECT_TRUE(co_await eventually([&] { return sink.finished() == 1; }));
    EXPECT_EQ(sink.counts->received, "before");
  }());
}

TEST_F(Link, ClientClosesEveryChannelButTheReadyOneAndADroppedHomeClosesAtOnce) {
  test::run_task([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Server hold(executor, false);
    // Twice: the libraries set up a few things for good on first use; the
    // second round must leave exactly what the first left.
    std::size_t descriptors[2] = {};
    for (auto& left : descriptors) {
      {
        auto home = home_link(executor, hold.endpoint());
        auto client = client_link(executor);
        co_await join(home, client);
        // 17 bytes that begin with the ready label.
        auto other = home.peer->create_channel("tamorix-ready-v1x");
        EXPECT_TRUE(co_await eventually([&] { return other->is_closed(); }, 5s));
        EXPECT_FALSE(client.closed.value());
        EXPECT_FALSE(home.closed.value());

        const auto dropped = std::chrono::steady_clock::now();
        { auto gone = std::move(home); }
        EXPECT_TRUE(co_await eventually([&] { return client.closed.value(); }, 1s));
        EXPECT_LT(std::chrono::steady_clock::now() - dropped, 1s);
        // Readiness is answered first even after the close.
        co_await client.wait_ready();
      }
      // Every association and ICE agent is released, with its sockets.
      EXPECT_TRUE(co_await eventually([] { return direct::ice::Agent::alive() == 0; }));
      EXPECT_EQ(direct::assoc::Sctp::live(), 0u);
      left = open_descriptors();
    }
    EXPECT_EQ(descriptors[1], descriptors[0]) << "no socket is left behind";
  }());
}

TEST(LinkSetup, RelayOnlyNeedsALowerCaseTurnServerWithCredentials) {
  using Server = direct::connect::IceServer;
  struct Case {
    const char* name;
    std::vector<Server> servers;
  };
  const Case cases[] = {
      {"no servers", {}},
      {"STUN only", {{{"stun:192.88.99.5:3478"}, "user", "secret"}}},
      {"TURN without user name", {{{"turn:192.88.99.5:3478"}, "", "secret"}}},
      {"TURN without credential", {{{"turn:192.88.99.5:3478"}, "user", ""}}},
      {"upper-case scheme", {{{"TURN:192.88.99.5:3478"}, "user", "secret"}}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    try {
      test::run_task([&]() -> asio::awaitable<void> {
        co_await connect::Link::new_inner(item.servers, std::nullopt, std::nullopt, true);
      }());
      ADD_FAILURE() << "created";
    } catch (const direct::Error& error) {
      EXPECT_STREQ(error.what(), "The home host did not provide enabled relay credentials");
    }
  }
}

TEST(LinkSetup, ServersBecomeOneStunServerAndUdpRelays) {
  const std::vector<direct::connect::IceServer> servers = {
      {{"stun:192.88.99.5:3478", "stun:192.88.99.9:3478"}, "", ""},
      {{"turn:192.88.99.6:3479?transport=udp", "turn:192.88.99.7:443?transport=tcp",
        "turns:192.88.99.8:443?transport=tcp", "turn:[3fff::1]:3478"},
       "user",
       "secret"},
      {{"turn:192.88.99.10:3478"}, "", ""},
  };
  const auto settings = test::run_task(connect::ice_settings(servers, true, true));
  EXPECT_TRUE(settings.controlling);
  EXPECT_TRUE(settings.relay_only);
  ASSERT_EQ(settings.stun.size(), 1u);
  EXPECT_EQ(settings.stun[0].first, "192.88.99.5");
  ASSERT_EQ(settings.relays.size(), 2u);
  EXPECT_EQ(settings.relays[0].address, "192.88.99.6");
  EXPECT_EQ(settings.relays[0].port, 3479);
  EXPECT_EQ(settings.relays[0].username, "user");
  EXPECT_EQ(settings.relays[1].address, "3fff::1");

  // A STUN server at a TURN server's address and port is left to the allocation.
  const std::vector<direct::connect::IceServer> shared = {
      {{"stun:192.88.99.6:3479"}, "", ""},
      {{"turn:192.88.99.6:3479"}, "user", "secret"},
  };
  const auto together = test::run_task(connect::ice_settings(shared, true, false));
  EXPECT_TRUE(together.stun.empty());
  EXPECT_EQ(together.relays.size(), 1u);
}

TEST(LinkSetup, LabelsAreAdmittedByKindAndUuid) {
  struct Case {
    std::string label;
    bool browser_session;
    bool admitted;
  };
  const std::string uuid = kUuid;
  const Case cases[] = {
      {"tamorix-tls-v1-" + uuid, false, true},
      {"tamorix-tls-v1-{" + uuid + "}", false, true},
      {"tamorix-tls-v1-urn:uuid:" + uuid, false, true},
      {"tamorix-tls-v1-6F1C2A4E9B7D4C1A8E2F0A1B2C3D4E5F", false, true},
      {"tamorix-tls-v1-", false, false},
      {"tamorix-tls-v1-" + uuid + "0", false, false},
      {"tamorix-tls-v1-" + uuid, true, false},
      {"tamorix-browser-v2-" + uuid, false, false},
      {"tamorix-browser-v2-" + uuid, true, true},
      {"tamorix-browser-v1-" + uuid, true, true},
      {"tamorix-ready-v1", true, false},
      {"tamorix-ready-v1", false, false},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(connect::admitted_label(item.label, item.browser_session), item.admitted)
        << item.label << (item.browser_session ? " (browser)" : " (native)");
  }
}

TEST_F(Link, BrowserChannelCallsAreAnsweredByTheRouterUnderCredits) {
  {
    auto db = app_->db.lock();
    db->exec(
        "INSERT INTO native_devices(id,label,public_key,created,last_seen) "
        "VALUES('phone','Phone','key-1',1,1)");
  }
  app_->config.with([](Config& config) { config.direct_enabled = true; });
  auto router = std::make_shared<core::http::Router>();
  router->add(boost::beast::http::verb::get, "/api/tracks", {},
              [](core::http::Request& request) -> asio::awaitable<core::http::Response> {
                // Only a remote device call gets the list.
                if (!request.remote) co_return core::http::empty(403);
                co_return core::http::text(std::string(40000, 't'), 200, "application/json");
              });
  test::run_task([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    connect::LinkBridge bridge{app_, tcp::endpoint(), router};
    auto home =
        connect::Link::over(connect::PeerConnection::create(executor, on("192.88.99.1", true)),
                            connect::DevicePair{"phone", "key-1"}, bridge);
    auto client = client_link(executor);
    co_await join(home, client);

    auto channel = client.peer->create_channel(std::string("tamorix-browser-v2-") + kUuid);
    std::vector<std::pair<bool, std::string>> received;
    channel->on_message = [&received](bool binary, std::vector<std::uint8_t> data) {
      received.emplace_back(binary, std::string(data.begin(), data.end()));
    };
    EXPECT_TRUE(co_await eventually([&] { return channel->is_open(); }));
    const std::string request =
        std::string(R"({"method":"GET","path":"/api/tracks","request":")") + kUuid + R"("})";
    auto bytes = [](const std::string& text) {
      return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    channel->send(false, bytes(request));
    const std::string credit = std::string(R"({"request":")") + kUuid + R"(","op":"next"})";
    for (int i = 0; i < 3; ++i) channel->send(false, bytes(credit));
    EXPECT_TRUE(co_await eventually([&] { return received.size() >= 5; }));
    std::size_t payload = 0;
    for (const auto& [binary, data] : received) {
      if (binary) payload += data.size() - 20;
    }
    EXPECT_EQ(payload, 40000u);
    if (received.size() >= 5) {
      EXPECT_NE(received[0].second.find(R"("status":200)"), std::string::npos)
          << received[0].second;
      EXPECT_EQ(received[4].second,
                std::string(R"({"bytes":40000,"cancelled":false,"end":true,"request":")") + kUuid +
                    R"("})");
    }
    // The call's device session is gone with it.
    EXPECT_EQ(app_->sessions.lock()->size(), 0u);
    channel->on_message = nullptr;
  }());
}

// A relay-only home link in the lab's host "home", bridged to `target`, and a
// relay-only client link in "peer", each over its own servers; the offer, and
// both links once ready.
struct RelayedLinks {
  std::optional<connect::Link> home;
  std::optional<connect::Link> client;
  std::string offer;
};

asio::awaitable<std::shared_ptr<RelayedLinks>> join_relayed(
    const test::lab::Lab* lab, std::shared_ptr<App> app, tcp::endpoint target,
    std::vector<connect::IceServer> home_servers, std::vector<connect::IceServer> client_servers) {
  auto links = std::make_shared<RelayedLinks>();
  std::string answer;
  {
    test::lab::Inside inside(lab->host("home"));
    // Named first: GCC 12 destroys a braced temporary of a coroutine twice.
    std::optional<connect::LinkBridge> bridge(std::in_place);
    bridge->app = app;
    bridge->target = target;
    links->home.emplace(
        co_await connect::Link::new_inner(home_servers, std::nullopt, std::move(bridge), true));
    links->offer = co_await links->home->local(true);
  }
  {
    test::lab::Inside inside(lab->host("peer"));
    links->client.emplace(co_await connect::Link::with_relay_policy(client_servers, true));
    links->client->peer->set_remote_description(links->offer);
    answer = co_await links->client->local(false);
  }
  links->home->peer->set_remote_description(answer);
  co_await links->home->wait_ready();
  co_await links->client->wait_ready();
  co_return links;
}

// Writes `size` random bytes into a client pipe of `client` and reads the
// home's echo of them back; whether they came back exact.
asio::awaitable<bool> echoed_exactly(connect::Link* client, std::size_t size) {
  auto pipe = co_await open_pipe(*client, std::string("tamorix-tls-v1-") + kUuid);
  Bytes sent(size);
  std::mt19937 random(5);
  for (auto& byte : sent) byte = static_cast<std::uint8_t>(random());
  Bytes received(sent.size());
  co_await (asio::async_write(pipe->socket, asio::buffer(sent), asio::use_awaitable) &&
            asio::async_read(pipe->socket, asio::buffer(received), asio::use_awaitable));
  pipe->socket.close();
  co_return received == sent;
}

// Two relay-only links on two hosts of the lab, each reaching the other only
// through coturn.
TEST(LinkRelay, RelayOnlyLinksRunThroughTurnAndChargeTheAllowanceInBlocks) {
  test::lab::Lab lab({"home", "peer"});
  test::TempDir dir;
  const auto app = test::make_app(dir / "state");
  direct::allowance::set_policy(*app, true, std::uint64_t{1} << 30);
  const auto credentials = lab.credentials();
  const std::vector<connect::IceServer> servers = {
      {{"stun:" + lab.turn().ipv4() + ":3478", "turn:" + lab.turn().ipv4() + ":3478?transport=udp"},
       credentials.username,
       credentials.password}};
  test::run_task([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Server echo(executor, true);
    auto links = co_await join_relayed(&lab, app, echo.endpoint(), servers, servers);
    // Only the address coturn relays from is offered.
    EXPECT_NE(links->offer.find(lab.turn().ipv4() + " "), std::string::npos) << links->offer;
    EXPECT_NE(links->offer.find("typ relay"), std::string::npos) << links->offer;
    EXPECT_EQ(links->offer.find("typ host"), std::string::npos) << links->offer;
    EXPECT_EQ(links->home->peer->relayed(), true);
    EXPECT_TRUE(connect::relayed(*links->client->peer));

    EXPECT_TRUE(co_await echoed_exactly(&*links->client, 2 << 20)) << "relayed bytes differ";
    // Both directions were charged from blocks of 1 MiB bought at 125 %.
    const auto used = direct::allowance::snapshot(*app)["used_bytes"].get<std::uint64_t>();
    EXPECT_GE(used, 4u * 1310720u);
    EXPECT_EQ(used % 1310720, 0u) << used;
    links->home.reset();
    links->client.reset();
    // Closing the agents releases their allocations.
    EXPECT_TRUE(co_await eventually([] { return direct::ice::Agent::alive() == 0; }));
  }());
}

// The lab names coturn's host in both families: each family gets a server of
// its own, and a relay-only link given that name gathers a relay.
TEST(LinkRelay, AServerNameOfBothFamiliesServesEachBase) {
  test::lab::Lab lab({"home"});
  const auto credentials = lab.credentials();
  const std::vector<connect::IceServer> servers = {
      {{"stun:turn.lab.test:3478", "turn:turn.lab.test:443?transport=udp"},
       credentials.username,
       credentials.password}};
  test::TempDir dir;
  const auto app = test::make_app(dir / "state");
  test::run_task([&]() -> asio::awaitable<void> {
    test::lab::Inside inside(lab.host("home"));
    const auto settings = co_await connect::ice_settings(servers, true, false);
    std::set<std::string> stun, relays;
    for (const auto& server : settings.stun) stun.insert(server.first);
    for (const auto& relay : settings.relays) relays.insert(relay.address);
    const std::set<std::string> both = {lab.turn().ipv4(), lab.turn().ipv6()};
    EXPECT_EQ(stun, both);
    EXPECT_EQ(relays, both);
    EXPECT_EQ(settings.relays.size(), 2u);

    const auto executor = co_await asio::this_coro::executor;
    Server hold(executor, false);
    std::optional<connect::LinkBridge> bridge(std::in_place);
    bridge->app = app;
    bridge->target = hold.endpoint();
    auto home = co_await connect::Link::new_inner(servers, std::nullopt, std::move(bridge), true);
    const std::string offer = co_await home.local(true);
    // libnice asks each base only of a server of its family; coturn hands out
    // IPv4 relays, so the two allocations may fold into one candidate.
    EXPECT_NE(offer.find(" typ relay raddr "), std::string::npos) << offer;
  }());
}

// A peer that stops answering (its datagrams dropped) is detected by consent
// freshness: the home's closed flag turns true on its own.
TEST(LinkRelay, ASilentPeerIsDetectedByConsent) {
  test::lab::Lab lab({"home", "peer"});
  test::TempDir dir;
  const auto app = test::make_app(dir / "state");
  test::run_task([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Server hold(executor, false);
    std::optional<connect::Link> home, client;
    std::string offer, answer;
    const std::vector<connect::IceServer> none;
    {
      test::lab::Inside inside(lab.host("home"));
      std::optional<connect::LinkBridge> bridge(std::in_place);
      bridge->app = app;
      bridge->target = hold.endpoint();
      home.emplace(co_await connect::Link::new_inner(none, std::nullopt, std::move(bridge), false));
      offer = co_await home->local(true);
    }
    EXPECT_NE(offer.find(lab.host("home").ipv4() + " "), std::string::npos) << offer;
    {
      test::lab::Inside inside(lab.host("peer"));
      client.emplace(co_await connect::Link::with_relay_policy(none, false));
      client->peer->set_remote_description(offer);
      answer = co_await client->local(false);
    }
    home->peer->set_remote_description(answer);
    co_await home->wait_ready();
    co_await client->wait_ready();
    EXPECT_EQ(home->peer->relayed(), false);

    lab.host("peer").drop_udp(lab.host("home"));
    const auto silent = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await eventually([&] { return home->closed.value(); }, 20s));
    const auto took = std::chrono::steady_clock::now() - silent;
    EXPECT_LT(took, 15s);
    std::cout << "consent lost after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  }());
}

// A relay-only home whose datagrams to the TURN server are dropped reaches the
// server's TLS port through its loopback gateway, and the link forms.
TEST(LinkRelay, WithoutUdpToTheServerARelayOnlyHomeLinksThroughItsTlsGateway) {
  test::lab::Lab lab({"home", "peer"});
  ::setenv("VORLIN_TURN_HOST", "turn.lab.test", 1);
  ::setenv("VORLIN_EXTRA_CA_FILE", lab.ca_file().c_str(), 1);
  lab.host("home").drop_udp(lab.turn());
  test::TempDir dir;
  const auto app = test::make_app(dir / "state");
  const auto credentials = lab.credentials();
  const std::vector<connect::IceServer> over_tls = {
      {{connect::provider_urls()[3]}, credentials.username, credentials.password}};
  const std::vector<connect::IceServer> over_udp = {
      {{"turn:" + lab.turn().ipv4() + ":3478?transport=udp"},
       credentials.username,
       credentials.password}};
  test::run_task([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Server echo(executor, true);
    auto links = co_await join_relayed(&lab, app, echo.endpoint(), over_tls, over_udp);
    EXPECT_EQ(links->home->gateways.size(), 1u);
    EXPECT_NE(links->offer.find(lab.turn().ipv4() + " "), std::string::npos) << links->offer;
    EXPECT_EQ(links->offer.find("typ host"), std::string::npos) << links->offer;
    EXPECT_EQ(links->home->peer->relayed(), true);
    EXPECT_TRUE(co_await echoed_exactly(&*links->client, 256 << 10))
        << "bytes through the gateway differ";
    links->home.reset();
    links->client.reset();
    EXPECT_TRUE(co_await eventually([] { return direct::ice::Agent::alive() == 0; }));
  }());
  ::unsetenv("VORLIN_TURN_HOST");
  ::unsetenv("VORLIN_EXTRA_CA_FILE");
}

// A home given the provider's UDP and TLS relays gathers on loopback, for its
// TLS gateway, only once no UDP relay answered: libnice asks every server of a
// base's family from every base, and the loopback base's requests to the
// servers elsewhere and the other bases' requests to the gateway would keep
// gathering waiting until they time out. Either way a relay is offered.
TEST(LinkRelay, TheTlsGatewayIsGatheredThroughOnlyWhenNoUdpRelayAnswers) {
  test::lab::Lab lab({"home"});
  ::setenv("VORLIN_TURN_HOST", "turn.lab.test", 1);
  ::setenv("VORLIN_EXTRA_CA_FILE", lab.ca_file().c_str(), 1);
  const auto credentials = lab.credentials();
  const std::vector<connect::IceServer> servers = {
      {{connect::provider_urls()[1], connect::provider_urls()[3]},
       credentials.username,
       credentials.password}};
  test::TempDir dir;
  const auto app = test::make_app(dir / "state");
  struct Case {
    const char* name;
    bool udp_dropped;
  };
  for (const Case& each :
       {Case{"UDP to the server", false}, Case{"only TCP to the server", true}}) {
    SCOPED_TRACE(each.name);
    if (each.udp_dropped) lab.host("home").drop_udp(lab.turn());
    const std::string description = test::run_task([&]() -> asio::awaitable<std::string> {
      test::lab::Inside inside(lab.host("home"));
      const auto executor = co_await asio::this_coro::executor;
      Server hold(executor, false);
      std::optional<connect::LinkBridge> bridge(std::in_place);
      bridge->app = app;
      bridge->target = hold.endpoint();
      auto home =
          co_await connect::Link::new_inner(servers, std::nullopt, std::move(bridge), false);
      EXPECT_EQ(home.gateways.size(), 1u);
      co_return co_await home.peer->local_description(true, 6s);
    }());
    EXPECT_EQ(description.find(" 127.0.0.1 ") != std::string::npos, each.udp_dropped)
        << description;
    EXPECT_NE(description.find(" typ relay "), std::string::npos) << description;
  }
  ::unsetenv("VORLIN_TURN_HOST");
  ::unsetenv("VORLIN_EXTRA_CA_FILE");
}

}  // namespace

// ---- Through the encrypted listener, as a native client uses a link

// A file on the home's listener and the home-to-home links of the lab.
class LinkToListener : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = test::make_app(dir_ / "state", Config::fresh(), "https://studio.local:19477");
    direct::allowance::set_policy(*app_, true, std::uint64_t{1} << 40);
    auto router = test::file_router("/blob", file_);
    router_ = router;
  }
  // A random file of `size` bytes served as /blob; its SHA-256 (hex).
  std::string serve(std::size_t size) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(size);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      const std::uint64_t value = random();
      std::memcpy(bytes.data() + i, &value, 8);
    }
    processes::write_text(file_, bytes);
    return core::digest(bytes);
  }
  // The SHA-256 (hex) of what a curl inside the peer downloads through the link.
  std::string download(test::link_lab::Homes& homes, std::uint16_t port) {
    const auto out = lab_.folder() / "downloaded";
    const auto result = lab_.host("peer").run(homes.curl(port, "/blob", {"-o", out.string()}));
    EXPECT_EQ(result.status, 0) << result.err;
    return core::digest(processes::read_text(out));
  }

  test::lab::Lab lab_{{"home", "peer"}};
  test::TempDir dir_;
  std::filesystem::path file_ = dir_ / "blob";
  std::shared_ptr<App> app_;
  std::shared_ptr<const core::http::Router> router_;
};

// 64 MiB, many times what the windows and queues on the way hold: the reading
// side holds the sender back rather than dropping or closing anything.
TEST_F(LinkToListener, CurlDownloads64MiBThroughThePipeByteExact) {
  const std::string sent = serve(std::size_t{64} << 20);
  test::link_lab::Homes homes(lab_, app_, router_);
  const auto joined = homes.join({}, false);
  EXPECT_FALSE(joined.home_relayed) << "a host pair";
  EXPECT_EQ(download(homes, joined.port), sent);
}

// Neither host can send UDP to the TURN server: the only way left is TURN over
// TLS, through each link's loopback gateway.
TEST_F(LinkToListener, RelayOnlyLinksFormThroughTheTlsGatewayWithoutUdpToTheServer) {
  ::setenv("VORLIN_TURN_HOST", "turn.lab.test", 1);
  ::setenv("VORLIN_EXTRA_CA_FILE", lab_.ca_file().c_str(), 1);
  lab_.host("home").drop_udp(lab_.turn());
  lab_.host("peer").drop_udp(lab_.turn());
  const std::string sent = serve(std::size_t{1} << 20);
  const auto credentials = lab_.credentials();
  const std::vector<connect::IceServer> servers = {
      {{"turns:turn.lab.test:443?transport=tcp"}, credentials.username, credentials.password}};
  {
    test::link_lab::Homes homes(lab_, app_, router_);
    const auto joined = homes.join(servers, true);
    EXPECT_EQ(joined.home_gateways, 1u);
    EXPECT_TRUE(joined.home_relayed);
    EXPECT_TRUE(joined.peer_relayed);
    EXPECT_EQ(download(homes, joined.port), sent);
  }
  ::unsetenv("VORLIN_TURN_HOST");
  ::unsetenv("VORLIN_EXTRA_CA_FILE");
}
