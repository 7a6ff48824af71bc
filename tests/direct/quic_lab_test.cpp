// The QUIC route in the lab: the home and the client on hosts of their own
// with public test addresses, coturn as the STUN server, over IPv4 only, IPv6
// only and both; the client's tunnel reaches the listener with a TLS client.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/crypto.hpp"
#include "core/http/router.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "direct/direct.hpp"
#include "direct/quic_route.hpp"
#include "lan/listener.hpp"
#include "support/coordination.hpp"
#include "support/home.hpp"
#include "support/io.hpp"
#include "support/lab.hpp"
#include "support/quic_client.hpp"
#include "support/run.hpp"
#include "support/tls_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using test::lab::Inside;

// One home and one listener serve the three cases in turn. Each case registers a new device, signs
// a request for it, runs the route on the home host, connects from the peer host, revokes the
// device and then compares the route's record with the client's own counters.
TEST(QuicLab, EachFamilyConnectsThroughTheRetryAndCountsAlike) {
  test::lab::Lab lab({"home", "peer"});
  const auto& home_host = lab.host("home");
  const auto& peer = lab.host("peer");
  auth_test::Home home("https://t.local:19477");
  home->config.lock()->direct_enabled = true;
  const lan::Identity identity = lan::prepare(home->state_dir, "t.local");
  // The QUIC client pins this digest of the DER form, while the TLS client inside the tunnel is
  // given the same certificate as PEM.
  const std::string fingerprint = core::digest(
      core::crypto::certificate_der(core::crypto::certificate_from_pem(identity.certificate)));
  const auto device_key = core::crypto::generate_p256();
  const std::string key_hex = core::hex(core::crypto::public_key_der(device_key));
  ::setenv("VORLIN_STUN_HOST", lab.turn().domain().c_str(), 1);

  // Optional, so that it can be built inside the home host's scope below and still live until the
  // test ends.
  std::optional<test::Coordination> service;
  // The listener joins the long-task group, which outlives the test: so must its context.
  asio::io_context& listener_io = test::lasting_io_context();
  std::thread listener_thread;
  {
    Inside inside(home_host);
    service.emplace();
    service->install();
    auto router = std::make_shared<core::http::Router>();
    router->add(boost::beast::http::verb::get, "/api/status", core::http::Policy{},
                [](core::http::Request&) -> asio::awaitable<core::http::Response> {
                  co_return core::http::json(json{{"status", "ok"}});
                });
    lan::start(home.app(), identity, router, listener_io.get_executor());
    listener_thread = std::thread([&] { listener_io.run_for(120s); });
  }

  struct Case {
    const char* name;
    bool ipv4;
    bool ipv6;
    // Decides which offered address the client dials, which matters when the request holds both
    // families.
    bool connect_v6;
  };
  const Case cases[] = {
      {"ipv4 only", true, false, false},
      {"ipv6 only", false, true, true},
      {"both, the client takes IPv6", true, true, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case needs a new id, because the row of the previous device is deleted to end its
    // session. The key pair is shared by the cases.
    const std::string device = core::new_uuid();
    const direct::Grant grant = direct::issue(*home, std::make_pair(device, key_hex));
    home.exec("INSERT INTO native_devices(id,label,public_key,created,last_seen) VALUES('" +
              device + "','Laptop','" + key_hex + "',1,1)");
    json body = {{"challenge", std::string(64, 'c')},
                 {"candidates", json::array()},
                 {"expires", direct::now() + 50}};
    if (test.ipv4) body["candidates"].push_back({{"address", peer.ipv4() + ":40000"}});
    if (test.ipv6) body["candidates"].push_back({{"address", "[" + peer.ipv6() + "]:40000"}});
    direct::Envelope envelope = direct::draft(grant, "request", core::new_uuid(), body.dump());
    // Signed last, because the signing text is taken from the finished draft; a field it covers
    // must not change afterwards.
    envelope.signature =
        core::hex(core::crypto::sign_sha256(device_key, direct::signing_text(envelope)));
    // Counted before the route starts, so that the wait below is for this case's own offer and not
    // an earlier one. With one offer per case, the second case finds 1 here and waits for 2.
    const std::size_t offers = service->received("offer").size();

    std::future<std::string> result;
    {
      Inside inside(home_host);
      auto app = home.app();
      // The task holds its own copies of the app and the envelope and turns an exception into its
      // text, so an empty string means the route ended normally. A future from std::async waits
      // for its task when destroyed, so a case cannot leave its route running.
      result = std::async(std::launch::async, [app, envelope] {
        try {
          test::run_task(direct::handle(app, envelope));
          return std::string();
        } catch (const std::exception& error) {
          return std::string(error.what());
        }
      });
    }
    ASSERT_TRUE(service->wait_for("offer", offers + 1, 20s));
    const auto offer = direct::read_candidates(service->received("offer").back().body);
    // Both families were discovered and are offered, whatever the request held.
    ASSERT_EQ(offer.candidates.size(), 2u);
    // The order matters: the client below takes index 0 for IPv4 and index 1 for IPv6.
    EXPECT_EQ(offer.candidates[0].address.address().to_string(), home_host.ipv4());
    EXPECT_EQ(offer.candidates[1].address.address().to_string(), home_host.ipv6());

    test::QuicClient::Counters counted;
    {
      Inside inside(peer);
      test::QuicClient::Options options;
      options.pin = fingerprint;
      options.source = asio::ip::make_address(test.connect_v6 ? peer.ipv6() : peer.ipv4());
      test::QuicClient client(offer.candidates[test.connect_v6 ? 1 : 0].address, options);
      ASSERT_TRUE(client.wait_handshake(10s));
      {
        test::TlsClient tls(client.tunnel(), identity.certificate, "t.local");
        ASSERT_TRUE(tls.secured());
        // Connection: close makes the server end the stream after its answer, which lets
        // receive_all finish before its time limit.
        tls.send("GET /api/status HTTP/1.1\r\nHost: t.local:19477\r\nConnection: close\r\n\r\n");
        const std::string answer = tls.receive_all(5s);
        EXPECT_NE(answer.find(R"({"status":"ok"})"), std::string::npos) << answer;
      }
      // Removing the row is what ends the session: the client sees the close, and the route then
      // returns without an error.
      home.exec("DELETE FROM native_devices WHERE id='" + device + "'");
      const auto closed = client.wait_closed(5s);
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->reason, "direct session ended");
      EXPECT_EQ(result.get(), "");
      // Taken after the close, so that the last datagrams are in the totals compared below.
      counted = client.counters();
    }

    // The future has been read by now, so the route is done and the newest attempt is this case's
    // finished one.
    const auto attempt = home->diagnostics.snapshot().attempts.back();
    EXPECT_EQ(attempt.outcome, "session_ended");
    const auto& used = test.connect_v6 ? attempt.ipv6 : attempt.ipv4;
    const auto& other = test.connect_v6 ? attempt.ipv4 : attempt.ipv6;
    EXPECT_TRUE(attempt.ipv4.discovered);
    EXPECT_TRUE(attempt.ipv6.discovered);
    EXPECT_TRUE(used.listener_ready);
    EXPECT_EQ(used.peer_candidates, 1u);
    // One connection makes two Initials: the first has no token and is answered with a Retry, the
    // second brings the token back.
    EXPECT_EQ(used.incoming_initials, 2u);
    EXPECT_EQ(used.retries_sent, 1u);
    EXPECT_EQ(used.handshakes_completed, 1u);
    EXPECT_GT(used.punch_sent, 0u);
    EXPECT_EQ(used.unexpected_peer, 0u);
    // Each side's sent count must equal the other side's received count, so a datagram lost or
    // counted twice on either host fails the case.
    EXPECT_EQ(used.udp_received, counted.udp_sent);
    EXPECT_EQ(used.udp_sent, counted.udp_received);
    EXPECT_EQ(counted.retries, 1u);
    EXPECT_EQ(counted.initials, 2u);
    // Discovery covers both families, but a family's listener is ready only if the request had a
    // candidate for it: false for the single-family cases, true for the last.
    EXPECT_EQ(other.listener_ready, test.ipv4 && test.ipv6);
    EXPECT_EQ(other.handshakes_completed, 0u);
    if (test.connect_v6) {
      EXPECT_TRUE(used.selected_source_matches_advertised.value_or(false));
    } else {
      EXPECT_EQ(used.selected_source_matches_advertised, std::nullopt);
    }
  }
  // The flag must be set before the join, which would otherwise last until the listener's 120
  // seconds have run out.
  home->shutdown_requested = true;
  listener_thread.join();
  ::unsetenv("VORLIN_STUN_HOST");
  ::unsetenv("VORLIN_COORDINATION_URL");
  ::unsetenv("VORLIN_EXTRA_CA_FILE");
}

}  // namespace
