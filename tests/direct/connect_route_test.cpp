// The WebRTC route's checks that end a request before its link is built: the
// request's own checks in their order (no attempt is recorded) and the relay
// credentials the service hands out (the attempt fails).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/secrets.hpp"
#include "direct/direct.hpp"
#include "lan/lan.hpp"
#include "support/coordination.hpp"
#include "support/home.hpp"
#include "support/run.hpp"

namespace {

using nlohmann::json;
using test::Coordination;

// Each test gets a home with remote access on and one approved device whose private key it holds.
// A test signs an envelope with request(), sends it through the route with run(), and compares the
// returned error text and the count from attempts(). The home keeps its state for the whole test,
// so a loop over cases sees what earlier cases changed.
class ConnectRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.install();
    home_->config.lock()->direct_enabled = true;
    lan::prepare(home_->state_dir, "t.local");
    // The same hex text goes into the grant and into the device row. Approval fails with "Device
    // approval revoked" when the stored key differs.
    key_hex_ = core::hex(core::crypto::public_key_der(key_));
    grant_ = direct::issue(*home_, std::make_pair(device_, key_hex_));
    home_.exec("INSERT INTO native_devices(id,label,public_key,created,last_seen) VALUES('" +
               device_ + "','Laptop','" + key_hex_ + "',1,1)");
  }
  // Environment variables belong to the process, so one left set would reach the tests that run
  // later.
  void TearDown() override {
    ::unsetenv("VORLIN_COORDINATION_URL");
    ::unsetenv("VORLIN_EXTRA_CA_FILE");
  }

  // update() replaces a key that exists and adds one that does not, so `extra` can swap the device
  // as well as add an sdp field. The defaults pass the session checks: 64 lower-case hex digits
  // and an expiry 60 s ahead.
  json body(json extra = json::object()) const {
    json value = {
        {"device", device_}, {"challenge", std::string(64, 'a')}, {"expires", direct::now() + 60}};
    value.update(extra);
    return value;
  }
  // The signature is set last because its text is taken from the finished draft.
  direct::Envelope request(const std::string& op, std::optional<std::string> session,
                           const json& payload) const {
    direct::Envelope envelope = direct::draft(grant_, op, std::move(session), payload.dump());
    envelope.signature = core::hex(core::crypto::sign_sha256(key_, direct::signing_text(envelope)));
    return envelope;
  }
  // The route's error text; empty when it ended without one.
  std::string run(const direct::Envelope& envelope) {
    try {
      test::run_task(direct::connect::handle(home_.app(), envelope, nullptr));
      return "";
    } catch (const std::exception& error) {
      return error.what();
    }
  }
  std::size_t attempts() { return home_->diagnostics.snapshot().attempts.size(); }

  auth_test::Home home_{"https://t.local:19477"};
  Coordination service_;
  std::string device_ = core::new_uuid();
  core::crypto::Key key_ = core::crypto::generate_p256();
  std::string key_hex_;
  direct::Grant grant_;
};

TEST_F(ConnectRoute, RequestChecksRunInOrderAndOpenNoAttempt) {
  const std::string session = core::new_uuid();
  // A description that passes its own checks.
  std::string fingerprint = "AB";
  // The string starts with one pair, so 31 more give the 32 bytes of a SHA-256 digest.
  for (int i = 1; i < 32; ++i) fingerprint += ":AB";
  // It has one data section, one fingerprint and one public UDP candidate, so a refusal comes from
  // the field being there and not from what it holds.
  const json sdp = {{"sdp",
                     "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                     "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                     "a=fingerprint:sha-256 " +
                         fingerprint +
                         "\r\na=candidate:1 1 udp 2122260223 192.88.99.5 40000 typ host\r\n"}};
  // An empty list passes the server check, so here too the field itself is what gets refused.
  const json servers = {{"ice_servers", json::array()}};
  struct Case {
    const char* name;
    std::string op;
    std::optional<std::string> session;
    json body;
    std::function<void()> before;
    std::string error;
  };
  // The order matters because the last three cases change the home for good. The key is replaced,
  // then the row is deleted, then access is switched off with the row still gone, so the last one
  // also shows that the switch is read before the row.
  const std::vector<Case> cases = {
      {"an SDP in the request",
       "connect-request",
       session,
       body(sdp),
       {},
       "Unexpected connection payload"},
      {"servers in a browser request",
       "browser-connect-request",
       session,
       body(servers),
       {},
       "Unexpected connection payload"},
      {"another op, before the body",
       "connect-offer",
       session,
       body(sdp),
       {},
       "Invalid connection request"},
      {"no session", "connect-request", std::nullopt, body(), {}, "Invalid connection request"},
      {"another device in the body",
       "connect-request",
       session,
       body({{"device", core::new_uuid()}}),
       {},
       "Invalid connection session"},
      {"the approval before the body", "connect-request", session, body(sdp),
       [this] { home_.exec("UPDATE native_devices SET public_key='other'"); },
       "Device approval revoked"},
      {"a removed device", "connect-request", session, body(),
       [this] { home_.exec("DELETE FROM native_devices"); }, "Query returned no rows"},
      {"remote access off", "connect-request", session, body(),
       [this] { home_->config.lock()->direct_enabled = false; }, "Remote access is disabled"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // An empty std::function tests false, and calling it would throw.
    if (item.before) item.before();
    EXPECT_EQ(run(request(item.op, item.session, item.body)), item.error);
    // The home is shared by the cases, so zero here covers the earlier ones too.
    EXPECT_EQ(attempts(), 0u);
  }
  EXPECT_TRUE(service_.received().empty());
}

TEST_F(ConnectRoute, UnusableRelayCredentialsFailTheAttempt) {
  direct::allowance::set_policy(*home_, true, std::uint64_t{1} << 30);
  const auto urls = direct::connect::provider_urls();
  // In nlohmann's braces a list becomes an object only if each item is a pair starting with a
  // string, so {urls[0]} stays an array of one.
  const json stun = {{"urls", {urls[0]}}, {"username", ""}, {"credential", ""}};
  const json turn = {{"urls", {urls[1]}}, {"username", "u"}, {"credential", "p"}};
  struct Case {
    const char* name;
    json reply;
    std::string error;
  };
  // Each reply breaks one rule. The third has a valid host list, so its refusal shows that the
  // client's list is checked as well.
  const std::vector<Case> cases = {
      {"no client list",
       {{"ok", true}, {"configured", true}, {"host_ice_servers", {stun}}},
       "missing field `client_ice_servers`"},
      {"four servers",
       {{"ok", true},
        {"configured", true},
        {"host_ice_servers", {stun, turn, turn, turn}},
        {"client_ice_servers", {stun}}},
       "Too many connection services"},
      {"a foreign URL for the client",
       {{"ok", true},
        {"configured", true},
        {"host_ice_servers", {stun}},
        {"client_ice_servers",
         {{{"urls", {"turn:relay.example:3478"}}, {"username", "u"}, {"credential", "p"}}}}},
       "Unapproved connection service"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // Returning nullopt for other ops limits the prepared reply to the credentials request.
    service_.fault(
        [&item](const Coordination::Received& received) -> std::optional<Coordination::Reply> {
          if (received.op != "turn-credentials") return std::nullopt;
          Coordination::Reply reply;
          reply.body = item.reply.dump();
          return reply;
        });
    // Records of earlier cases stay in the home, so the check is for one more than before.
    const std::size_t before = attempts();
    EXPECT_EQ(run(request("connect-request", core::new_uuid(), body())), item.error);
    ASSERT_EQ(attempts(), before + 1);
    // The attempt is copied out because the snapshot is a temporary that ends with this statement.
    const auto attempt = home_->diagnostics.snapshot().attempts.back();
    EXPECT_EQ(attempt.outcome, "failed");
    EXPECT_EQ(attempt.stage, "relay_credential_setup");
  }
  const auto asked = service_.received("turn-credentials");
  // One request per case means that a refused reply is not asked for again. The assertion also
  // guards asked[0] below.
  ASSERT_EQ(asked.size(), cases.size());
  EXPECT_EQ(json::parse(asked[0].body), json({{"device", device_}}));
  EXPECT_EQ(asked[0].role, "host");
  // The attempt ended before an offer was sent to the service.
  EXPECT_TRUE(service_.received("connect-offer").empty());
}

}  // namespace
