// The QUIC route end to end in a network namespace of its own with public
// test addresses on its loopback: a STUN stand-in, the coordination stand-in,
// the encrypted local listener and the test QUIC client.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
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
#include "support/netns.hpp"
#include "support/quic_client.hpp"
#include "support/run.hpp"
#include "support/tls_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using Udp = asio::ip::udp;

// The home, the advertised client and a sender that no request names. All three are addresses in
// the same namespace, so tests choose who they are by their source address.
constexpr const char* kHome = "192.88.99.10";
constexpr const char* kClient = "192.88.99.20";
constexpr const char* kStranger = "192.88.99.30";

// Answers every Binding request with the sender's address.
class StunStandIn {
 public:
  // The socket is bound before the thread starts, so a request sent right after construction waits
  // in the socket's queue and is not lost.
  StunStandIn() : socket_(io_, {asio::ip::make_address(kHome), 3478}) {
    thread_ = std::thread([this] {
      std::array<std::uint8_t, 64> buffer;
      // A blocking receive would never look at the stop flag while no packet comes, and the
      // destructor's join would hang.
      socket_.non_blocking(true);
      while (!stop_) {
        Udp::endpoint from;
        boost::system::error_code error;
        const std::size_t size = socket_.receive_from(asio::buffer(buffer), from, 0, error);
        // A Binding request without attributes is just the 20-byte STUN header. Other sizes are
        // dropped, and so is the error that an empty queue gives; the short sleep keeps the loop
        // from spinning.
        if (error || size != 20) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        // Copying the request's header keeps its transaction ID, by which the asker matches the
        // answer. The type then becomes 0x0101, a Binding success, and the length 12: a 4-byte
        // attribute header and 8 bytes of value.
        std::vector<std::uint8_t> reply(buffer.begin(), buffer.begin() + 20);
        reply[0] = 0x01;
        reply[1] = 0x01;
        reply[3] = 12;
        const auto address = from.address().to_v4().to_bytes();
        // XOR-MAPPED-ADDRESS carries the port XORed with the upper half of the STUN magic cookie.
        // Port 40000 is 0x9c40, which gives 0xbd52 and goes out as the bytes bd and 52.
        const std::uint16_t port = from.port() ^ 0x2112;
        const std::uint8_t cookie[4] = {0x21, 0x12, 0xa4, 0x42};
        reply.insert(reply.end(),
                     {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(port >> 8),
                      static_cast<std::uint8_t>(port & 0xff)});
        for (int i = 0; i < 4; ++i) reply.push_back(address[i] ^ cookie[i]);
        socket_.send_to(asio::buffer(reply), from, 0, error);
      }
    });
  }
  ~StunStandIn() {
    // The thread uses the socket and the flag, so it has to be joined before the members go;
    // destroying a joinable std::thread would also end the process.
    stop_ = true;
    thread_.join();
  }

 private:
  asio::io_context io_;
  Udp::socket socket_;
  // Atomic because the destructor writes it while the worker thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class QuicRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    network_.emplace(std::vector<std::string>{kHome, kClient, kStranger});
    ASSERT_TRUE(network_->entered() && network_->failure().empty()) << network_->failure();
    service_.emplace();
    service_->install();
    stun_.emplace();
    ::setenv("VORLIN_STUN_HOST", kHome, 1);
    home_->config.lock()->direct_enabled = true;
    identity_ = lan::prepare(home_->state_dir, "t.local");
    fingerprint_ = core::digest(
        core::crypto::certificate_der(core::crypto::certificate_from_pem(identity_.certificate)));
    const std::string key_hex = core::hex(core::crypto::public_key_der(device_key_));
    device_grant_ = direct::issue(*home_, std::make_pair(device_, key_hex));
    // The row carries the same id and public key as the grant. Tests delete it to revoke the
    // device.
    home_.exec("INSERT INTO native_devices(id,label,public_key,created,last_seen) VALUES('" +
               device_ + "','Laptop','" + key_hex + "',1,1)");

    auto router = std::make_shared<core::http::Router>();
    router->add(boost::beast::http::verb::get, "/api/status", core::http::Policy{},
                [](core::http::Request&) -> asio::awaitable<core::http::Response> {
                  co_return core::http::json(json{{"status", "ok"}});
                });
    listener_ = lan::start(home_.app(), identity_, router, listener_io_.get_executor());
    // The 60 seconds bound the thread's life if the shutdown flag does not end its work sooner.
    listener_thread_ = std::thread([this] { listener_io_.run_for(60s); });
  }
  void TearDown() override {
    home_->shutdown_requested = true;
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so the thread may never have
    // been started.
    if (listener_thread_.joinable()) listener_thread_.join();
    ::unsetenv("VORLIN_COORDINATION_URL");
    ::unsetenv("VORLIN_EXTRA_CA_FILE");
    ::unsetenv("VORLIN_STUN_HOST");
  }

  // Builds a request that the route accepts if the candidates are good: a lowercase challenge of
  // 64 characters and an expiry less than a minute ahead. The signature is made from the finished
  // draft.
  direct::Envelope request(const std::vector<std::string>& candidates) {
    json body = {{"challenge", std::string(64, 'a')},
                 {"candidates", json::array()},
                 {"expires", direct::now() + 50}};
    for (const auto& candidate : candidates) body["candidates"].push_back({{"address", candidate}});
    direct::Envelope envelope =
        direct::draft(device_grant_, "request", core::new_uuid(), body.dump());
    envelope.signature =
        core::hex(core::crypto::sign_sha256(device_key_, direct::signing_text(envelope)));
    return envelope;
  }

  // Runs the route on a thread of its own; its error text, empty on success.
  std::future<std::string> route(direct::Envelope envelope) {
    auto app = home_.app();
    // The lambda copies the app and the envelope because it runs on after this function returns.
    // If a test stops early, destroying the future waits for the route to end.
    return std::async(std::launch::async, [app, envelope] {
      try {
        test::run_task(direct::handle(app, envelope));
        return std::string();
      } catch (const std::exception& error) {
        return std::string(error.what());
      }
    });
  }

  // The endpoints of the offer, once it was sent.
  std::vector<Udp::endpoint> offer() {
    // Without an offer in time the result is empty, so callers must check the size before they
    // index it. Waiting for a count of 1 is enough, as each test has its own service.
    if (!service_->wait_for("offer", 1, 15s)) return {};
    const auto offers = service_->received("offer");
    const auto body = direct::read_candidates(offers.back().body);
    EXPECT_EQ(body.device, device_);
    EXPECT_EQ(body.challenge, std::string(64, 'a'));
    std::vector<Udp::endpoint> endpoints;
    // Keeps the order of the offer, so an index here is the index of the candidate sent.
    for (const auto& candidate : body.candidates) endpoints.push_back(candidate.address);
    return endpoints;
  }

  direct::diagnostics::Record last_attempt() {
    // Needs at least one attempt, since back() on an empty list is undefined, and is meant for
    // after the route has ended, when the outcome is set.
    return home_->diagnostics.snapshot().attempts.back();
  }

  std::optional<test::NetworkNamespace> network_;
  std::optional<test::Coordination> service_;
  std::optional<StunStandIn> stun_;
  auth_test::Home home_{"https://t.local:19477"};
  lan::Identity identity_;
  std::string fingerprint_;
  std::string device_ = core::new_uuid();
  core::crypto::Key device_key_ = core::crypto::generate_p256();
  direct::Grant device_grant_;
  // The listener joins the long-task group, which outlives the test: so must its context.
  asio::io_context& listener_io_ = test::lasting_io_context();
  std::shared_ptr<core::http::Server> listener_;
  std::thread listener_thread_;
};

TEST_F(QuicRoute, ServesTheAdvertisedClientUntilTheDeviceIsRevoked) {
  auto result = route(request({std::string(kClient) + ":40000"}));
  const auto endpoints = offer();
  // If there is no offer, the message shows why. The zero wait only polls, so get() is called just
  // when the route has already ended and cannot block the failing test.
  ASSERT_EQ(endpoints.size(), 1u) << (result.wait_for(0s) == std::future_status::ready
                                          ? result.get()
                                          : std::string("the route still runs"));
  EXPECT_EQ(endpoints[0].address().to_string(), kHome);

  // A source that was not advertised is refused and counted.
  test::QuicClient::Counters stranger_counted;
  {
    test::QuicClient::Options options;
    options.source = asio::ip::make_address(kStranger);
    test::QuicClient stranger(endpoints[0], options);
    const auto closed = stranger.wait_closed(5s);
    ASSERT_TRUE(closed);
    // Code 0x2 is CONNECTION_REFUSED, a transport error: the stranger is turned away before any
    // handshake.
    EXPECT_EQ(closed->code, 0x2u);
    // Kept beyond the client's life, because the home's totals at the end include the stranger's
    // datagrams.
    stranger_counted = stranger.counters();
  }

  test::QuicClient::Options options;
  options.source = asio::ip::make_address(kClient);
  options.pin = fingerprint_;
  test::QuicClient client(endpoints[0], options);
  ASSERT_TRUE(client.wait_handshake(10s));
  {
    test::TlsClient tls(client.tunnel(), identity_.certificate, "t.local");
    ASSERT_TRUE(tls.secured());
    tls.send("GET /api/status HTTP/1.1\r\nHost: t.local:19477\r\nConnection: close\r\n\r\n");
    const std::string answer = tls.receive_all(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find(R"({"status":"ok"})"), std::string::npos) << answer;
  }

  // The client stops reading one stream: that stream ends, the session goes on.
  const std::int64_t stopped = client.open_stream();
  // A peer learns of a QUIC stream from its first frame, so a byte is sent to make the stream
  // known before reading on it is stopped.
  client.send(stopped, "x", false);
  client.stop_sending(stopped, 7);
  {
    // A second TLS session over a new tunnel shows that stopping one stream left the connection
    // usable.
    test::TlsClient tls(client.tunnel(), identity_.certificate, "t.local");
    EXPECT_TRUE(tls.secured());
  }

  // The clock starts before the delete, so the limit covers the whole time from revocation to
  // close. The longer wait of 5 seconds lets a slow close fail on the measured time and not as a
  // missing one.
  const auto revoked = std::chrono::steady_clock::now();
  home_.exec("DELETE FROM native_devices WHERE id='" + device_ + "'");
  const auto closed = client.wait_closed(5s);
  ASSERT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - revoked, 2500ms);
  EXPECT_TRUE(closed->application);
  EXPECT_EQ(closed->code, 0u);
  EXPECT_EQ(closed->reason, "direct session ended");
  // Reading the result waits for the route to finish, so the attempt examined next has its final
  // outcome and counters.
  EXPECT_EQ(result.get(), "");

  const auto attempt = last_attempt();
  EXPECT_EQ(attempt.outcome, "session_ended");
  EXPECT_EQ(attempt.stage, "encrypted_connection_established");
  const auto& v4 = attempt.ipv4;
  EXPECT_TRUE(v4.discovered);
  EXPECT_TRUE(v4.listener_ready);
  EXPECT_EQ(v4.peer_candidates, 1u);
  EXPECT_EQ(v4.selected_source_matches_advertised, std::nullopt);
  // Three Initials: one from the stranger and two from the client, without and with the token.
  // Only one Retry was sent, so the stranger was refused without getting one.
  EXPECT_EQ(v4.incoming_initials, 3u);
  EXPECT_EQ(v4.unexpected_peer, 1u);
  EXPECT_EQ(v4.retries_sent, 1u);
  EXPECT_EQ(v4.handshakes_completed, 1u);
  EXPECT_GT(v4.punch_sent, 0u);
  EXPECT_EQ(v4.punch_errors, 0u);
  const auto counted = client.counters();
  EXPECT_EQ(counted.retries, 1u);
  EXPECT_EQ(counted.initials, 2u);
  // Both clients' datagrams, counted on each side; the punches went to the
  // advertised port, where nothing listens.
  EXPECT_EQ(v4.udp_received, counted.udp_sent + stranger_counted.udp_sent);
  EXPECT_EQ(v4.udp_sent, counted.udp_received + stranger_counted.udp_received);
  EXPECT_GT(v4.udp_sent_bytes, 0u);
  EXPECT_EQ(v4.send_errors + v4.receive_errors, 0u);
  // The IPv6 family found no STUN address of its family.
  EXPECT_FALSE(attempt.ipv6.discovered);
  EXPECT_TRUE(attempt.ipv6.discovery_error);
}

// Each table entry spoils one thing in an otherwise good request and signs the result, so the
// expected error comes from the content and not from a bad signature.
TEST_F(QuicRoute, RefusesBadRequestsBeforeAnyAttempt) {
  struct Case {
    const char* name;
    // A function and not a ready envelope, so that entries which set their own expiry read the
    // clock when they run.
    std::function<direct::Envelope()> make;
    std::string error;
  };
  auto with_body = [&](json body) {
    direct::Envelope envelope =
        direct::draft(device_grant_, "request", core::new_uuid(), body.dump());
    envelope.signature =
        core::hex(core::crypto::sign_sha256(device_key_, direct::signing_text(envelope)));
    return envelope;
  };
  const std::string challenge(64, 'b');
  // The innermost braces are a key and its value, the next an object, the outer an array of one.
  // The expiry is fixed here, so the entries that keep it, and the last check of the test, must
  // run within 30 seconds.
  const json good = {{"challenge", challenge},
                     {"candidates", {{{"address", std::string(kClient) + ":40000"}}}},
                     {"expires", direct::now() + 30}};
  // Works on a copy, so one entry's change does not reach the next. A key that is not there yet is
  // added.
  auto changed = [&](const char* key, json value) {
    json body = good;
    body[key] = std::move(value);
    return body;
  };
  const std::vector<Case> cases = {
      {"private candidate",
       [&] {
         return with_body(changed("candidates", {{{"address", "10.0.0.1:40000"}}}));
       },
       "Invalid peer candidates"},
      {"low port",
       [&] {
         // The address is public here, so the port alone is the reason for the refusal.
         return with_body(changed("candidates", {{{"address", "8.8.8.8:80"}}}));
       },
       "Invalid peer candidates"},
      {"three candidates",
       [&] {
         // One more than the two candidates, one for each family, that a request may hold.
         return with_body(changed("candidates", {{{"address", "8.8.8.8:4000"}},
                                                 {{"address", "8.8.8.8:4001"}},
                                                 {{"address", "8.8.8.8:4002"}}}));
       },
       "Invalid peer candidates"},
      {"no candidates", [&] { return with_body(changed("candidates", json::array())); },
       "Invalid peer candidates"},
      // Well beyond, so that a second turning before the check cannot bring it in.
      {"expiry beyond a minute", [&] { return with_body(changed("expires", direct::now() + 75)); },
       "Invalid peer candidates"},
      {"expired", [&] { return with_body(changed("expires", direct::now())); },
       "Invalid peer candidates"},
      {"uppercase challenge", [&] { return with_body(changed("challenge", std::string(64, 'B'))); },
       "Invalid peer candidates"},
      {"named device", [&] { return with_body(changed("device", "someone")); },
       "Invalid request body"},
      {"wrong op",
       [&] {
         // Signed again after the change, so that the signature belongs to the envelope as it is
         // sent.
         direct::Envelope envelope = with_body(good);
         envelope.op = "offer";
         envelope.signature =
             core::hex(core::crypto::sign_sha256(device_key_, direct::signing_text(envelope)));
         return envelope;
       },
       "Invalid request"},
  };
  // Compared after the table has run: a request refused for its form must not open an attempt in
  // the diagnostics.
  const auto before = home_->diagnostics.snapshot().attempt_counter;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(route(test.make()).get(), test.error);
  }
  // A null device is no device; an unknown key is refused by the reader.
  EXPECT_NE(route(with_body(changed("extra", 1))).get(), "");
  EXPECT_EQ(home_->diagnostics.snapshot().attempt_counter, before);

  // The body is the good one, so only the missing row can explain the error. It comes after the
  // counter check, which therefore says nothing about revoked devices.
  home_.exec("DELETE FROM native_devices WHERE id='" + device_ + "'");
  EXPECT_EQ(route(with_body(good)).get(), "Device has been revoked");
}

TEST(QuicCandidates, ReadsSocketAddressesStrictly) {
  struct Case {
    const char* text;
    const char* expected;  // empty: refused
  };
  // Accepted texts must come back unchanged. IPv6 needs brackets, since its last group could be
  // taken for a port, and IPv4 may not have them. 65536 is one above the highest port, and a sign
  // before the number is refused although many number parsers allow it.
  const Case cases[] = {
      {"192.88.99.20:40000", "192.88.99.20:40000"},
      {"[3fff::1]:443", "[3fff::1]:443"},
      {"3fff::1:443", ""},
      {"[192.88.99.20]:1", ""},
      {"192.88.99.20", ""},
      {"192.88.99.20:", ""},
      {"192.88.99.20:65536", ""},
      {"192.88.99.20:+5", ""},
      {"host:40", ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    const auto endpoint = direct::read_socket_address(test.text);
    // A refused text gives no endpoint and is compared as an empty string.
    EXPECT_EQ(endpoint ? direct::socket_address_text(*endpoint) : "", test.expected);
  }
  EXPECT_THROW(direct::read_candidates(R"({"challenge":"a","candidates":[],"expires":1,"x":1})"),
               direct::Error);
  // A repeated key must be an error, because a plain JSON parse would silently keep one of the two
  // values.
  EXPECT_THROW(
      direct::read_candidates(R"({"challenge":"a","challenge":"b","candidates":[],"expires":1})"),
      direct::Error);
  // Unknown keys are refused inside a candidate as well as at the top level.
  EXPECT_THROW(direct::read_candidates(
                   R"({"challenge":"a","candidates":[{"address":"1.2.3.4:5","p":1}],"expires":1})"),
               direct::Error);
  // The reader checks the form only: a challenge of one character and an expiry long past are
  // accepted here, and it is the route that refuses such values.
  const auto body = direct::read_candidates(
      R"({"device":null,"challenge":"a","candidates":[{"address":"1.2.3.4:5"}],"expires":1})");
  EXPECT_FALSE(body.device);
  // The JSON library sorts object keys, so the text is stable. An absent device is written as null
  // and not left out.
  EXPECT_EQ(
      direct::to_json(body).dump(),
      R"({"candidates":[{"address":"1.2.3.4:5"}],"challenge":"a","device":null,"expires":1})");
}

}  // namespace
