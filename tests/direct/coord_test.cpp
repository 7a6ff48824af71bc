// The coordination client against the stand-in service: what counts as the
// service's acceptance, and how each refusal comes back.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "direct/direct.hpp"
#include "direct/signal/coord.hpp"
#include "lan/lan.hpp"
#include "support/coordination.hpp"
#include "support/home.hpp"
#include "support/run.hpp"

namespace {

using test::Coordination;

struct Outcome {
  std::string error;  // empty when the send succeeded
  // Stays empty on success and also for exceptions that are not a direct::Fault, so error is what
  // tells those two apart.
  std::optional<direct::Fault::Kind> kind;
  std::optional<std::uint16_t> status;
  nlohmann::json reply;
};

Outcome send(App& app, const std::string& op) {
  const auto home = lan::prepare(app.state_dir, "t.local");
  direct::Coord coord = direct::Coord::home(direct::issue(app, std::nullopt),
                                            core::crypto::private_key_from_pem(home.key));
  Outcome outcome;
  try {
    outcome.reply = test::run_task(coord.send(op, std::nullopt, nlohmann::json::object()));
  } catch (const direct::Fault& error) {
    outcome.error = error.what();
    outcome.kind = error.kind();
    outcome.status = error.http_status();
  } catch (const std::exception& error) {
    // Only the text is known here, so kind and status stay empty; the table below writes that as
    // {}.
    outcome.error = error.what();
  }
  return outcome;
}

class CoordinationClient : public ::testing::Test {
 protected:
  void SetUp() override { service_.install(); }
  // Environment variables belong to the whole process, so without this a later test would inherit
  // the settings.
  void TearDown() override {
    ::unsetenv("VORLIN_COORDINATION_URL");
    ::unsetenv("VORLIN_EXTRA_CA_FILE");
  }

  auth_test::Home home_{"https://t.local:19477"};
  Coordination service_;
};

TEST_F(CoordinationClient, SignedProbeIsAcceptedAndRepliesBoundTheAnswer) {
  const Outcome accepted = send(*home_, "probe");
  ASSERT_EQ(accepted.error, "");
  EXPECT_EQ(accepted.reply, nlohmann::json({{"ok", true}}));
  const auto probes = service_.received("probe");
  // Stops the test here on a wrong count, because probes[0] is read next.
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].refusal, std::nullopt);
  EXPECT_EQ(probes[0].role, "host");
  EXPECT_EQ(probes[0].session, std::nullopt);
  EXPECT_EQ(probes[0].body, "{}");
  // The envelope's keys in their declared order, compact.
  std::vector<std::string> keys;
  // An ordered_json keeps the keys as they stand in the text. Plain nlohmann::json would sort them
  // by name and hide a changed order.
  const auto sent = nlohmann::ordered_json::parse(probes[0].text);
  for (const auto& item : sent.items()) {
    keys.push_back(item.key());
  }
  EXPECT_EQ(keys, std::vector<std::string>(
                      {"grant", "op", "session", "issued", "nonce", "body", "signature"}));
  // Finding the text at position 0 means the envelope starts with exactly these bytes, so a space
  // after a brace or colon would fail.
  EXPECT_EQ(probes[0].text.find(R"({"grant":{"certificate":")"), 0u);
  EXPECT_EQ(probes[0].envelope["nonce"].get<std::string>().size(), 64u);

  using Kind = direct::Fault::Kind;
  struct Case {
    const char* name;
    Coordination::Reply reply;
    std::string error;
    std::optional<Kind> kind;
    std::optional<std::uint16_t> status;
  };
  // Only the 302 and 500 rows carry a kind and a status; the declined and oversized replies come
  // back with a message alone. The size limit is inclusive: 131072 bytes pass, 131073 do not.
  const Case cases[] = {
      {"declined", Coordination::declined(), "Address exchange declined", {}, {}},
      {"ok as text", Coordination::text_ok(), "Address exchange declined", {}, {}},
      {"no ok", {200, R"({"messages":[]})", {}, {}}, "Address exchange declined", {}, {}},
      {"redirect", Coordination::status(302), "Address exchange is unavailable (302 Found)",
       Kind::kHttp, 302},
      {"server error", Coordination::status(500),
       "Address exchange is unavailable (500 Internal Server Error)", Kind::kHttp, 500},
      {"exactly the limit", Coordination::sized(131072), "", {}, {}},
      {"one byte over", Coordination::sized(131073), "Address exchange exceeded limit", {}, {}},
      {"ten megabytes", Coordination::sized(10 << 20), "Address exchange exceeded limit", {}, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The new fault replaces that of the previous row, so each send meets only its own reply.
    service_.fault(Coordination::always(test.reply));
    const Outcome outcome = send(*home_, "probe");
    EXPECT_EQ(outcome.error, test.error);
    EXPECT_EQ(outcome.kind, test.kind);
    EXPECT_EQ(outcome.status, test.status);
  }
  service_.fault(Coordination::always({200, "not json", {}, {}}));
  // The parser's wording is not fixed here, only that there is an error. The count below is then 1
  // + 8 + 1 = 10 probes, so a retry after the 500 would show up as well.
  EXPECT_NE(send(*home_, "probe").error, "");
  // The redirect was not followed: nothing reached its target.
  EXPECT_EQ(service_.received("probe").size(), 1u + std::size(cases) + 1);
}

TEST_F(CoordinationClient, TrustAndAddressComeFromTheSettings) {
  // Without the extra anchors the stand-in's certificate is not trusted.
  ::unsetenv("VORLIN_EXTRA_CA_FILE");
  Outcome outcome = send(*home_, "probe");
  EXPECT_EQ(outcome.kind, direct::Fault::Kind::kHttp) << outcome.error;
  // The TLS handshake fails before a request is sent, so the service has nothing to record.
  EXPECT_TRUE(service_.received().empty());

  // Without a service every send is a transport failure.
  service_.install();
  ::unsetenv("VORLIN_COORDINATION_URL");
  outcome = send(*home_, "probe");
  EXPECT_EQ(outcome.kind, direct::Fault::Kind::kHttp) << outcome.error;

  ::setenv("VORLIN_COORDINATION_URL", ("http://127.0.0.1:" + service_.url().substr(18)).c_str(), 1);
  // Cutting 18 characters, the length of the https scheme, a nine-character host and a colon,
  // leaves the port. Plain HTTP thus goes to the port that serves TLS.
  outcome = send(*home_, "probe");
  EXPECT_EQ(outcome.kind, direct::Fault::Kind::kHttp) << outcome.error;

  // A trust file without a certificate: the client cannot be built.
  test::TempDir dir;
  const auto empty = dir.path() / "empty.pem";
  { std::ofstream(empty) << "nothing\n"; }
  service_.install();
  ::setenv("VORLIN_EXTRA_CA_FILE", empty.c_str(), 1);
  EXPECT_THROW(direct::http(), std::runtime_error);
  EXPECT_TRUE(service_.received().empty());
}

// One client sends the same operation, session and body twice, so a nonce made once per client
// would be caught.
TEST_F(CoordinationClient, EnvelopesDifferInTheirNonceAndCarryTheSession) {
  const auto home = lan::prepare(home_->state_dir, "t.local");
  direct::Coord coord = direct::Coord::home(direct::issue(*home_, std::nullopt),
                                            core::crypto::private_key_from_pem(home.key));
  const std::string session = "6F1B3C9E-2F4A-4C1E-9A53-0D7C2E1F5B8A";
  test::run_task(coord.send("turn-credentials", session, {{"device", "d"}}));
  test::run_task(coord.send("turn-credentials", session, {{"device", "d"}}));
  const auto sent = service_.received("turn-credentials");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].refusal, std::nullopt);
  EXPECT_EQ(sent[1].refusal, std::nullopt);
  EXPECT_NE(sent[0].envelope["nonce"], sent[1].envelope["nonce"]);
  EXPECT_EQ(sent[0].body, R"({"device":"d"})");
  EXPECT_EQ(sent[0].envelope["session"], session);
}

}  // namespace
