// The ICE probe end to end in the lab: `vorlin --ice-probe` driven as the host
// application would, the coordination stand-in between it and the home's
// handler, coturn as the STUN server; and the home's re-check of the approval.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/crypto.hpp"
#include "core/secrets.hpp"
#include "direct/direct.hpp"
#include "lan/lan.hpp"
#include "support/coordination.hpp"
#include "support/home.hpp"
#include "support/lab.hpp"
#include "support/process.hpp"
#include "support/run.hpp"

namespace {

using nlohmann::json;
using test::lab::Inside;
using namespace std::chrono_literals;

constexpr const char* kOrigin = "https://t.local:19477";

struct Paired {
  core::crypto::Key key = core::crypto::generate_p256();
  std::string device = core::new_uuid();
  std::string key_hex = core::hex(core::crypto::public_key_der(key));
};

class ProbeRoute : public ::testing::Test {
 protected:
  ProbeRoute() {
    home_->config.lock()->direct_enabled = true;
    const lan::Identity identity = lan::prepare(home_->state_dir, "t.local");
    pin_ = core::digest(
        core::crypto::certificate_der(core::crypto::certificate_from_pem(identity.certificate)));
    ::setenv("VORLIN_STUN_HOST", lab_.turn().domain().c_str(), 1);
    Inside inside(lab_.host("home"));
    service_.emplace();
    service_->install();
  }
  ~ProbeRoute() override {
    ::unsetenv("VORLIN_STUN_HOST");
    ::unsetenv("VORLIN_COORDINATION_URL");
    ::unsetenv("VORLIN_EXTRA_CA_FILE");
  }

  void pair(const Paired& computer) {
    home_.exec("INSERT INTO native_devices(id,label,public_key,created,last_seen) VALUES('" +
               computer.device + "','Laptop','" + computer.key_hex + "',1,1)");
  }

  json approval(const Paired& computer) {
    const direct::Grant grant =
        direct::issue(*home_, std::make_pair(computer.device, computer.key_hex));
    return {{"access",
             {{"origin", kOrigin},
              {"grant",
               {{"certificate", grant.certificate},
                {"payload", grant.payload},
                {"signature", grant.signature}}}}},
            {"pin", pin_}};
  }

  // The home's handler for the first "ice-request" the stand-in receives, run
  // inside the home host; its error text, empty on success.
  std::future<std::string> home_side() {
    Inside inside(lab_.host("home"));
    auto app = home_.app();
    return std::async(std::launch::async, [this, app] {
      const std::size_t seen = requests_++;
      if (!service_->wait_for("ice-request", seen + 1, 30s)) return std::string("no request");
      const direct::Envelope envelope =
          direct::read_envelope(service_->received("ice-request").at(seen).envelope);
      try {
        test::run_task(direct::handle_probe(app, envelope));
        return std::string();
      } catch (const std::exception& error) {
        return std::string(error.what());
      }
    });
  }

  // `vorlin --ice-probe` inside the home host, with the stand-in and coturn.
  processes::Child client() {
    processes::Launch launch{{"--ice-probe"}, service_->environment(), {}, {}, true};
    launch.environment["VORLIN_STUN_HOST"] = lab_.turn().domain();
    launch.program = processes::binary().string();
    return processes::Child(lab_.host("home").launch(launch));
  }

  test::lab::Lab lab_{{"home"}};
  auth_test::Home home_{kOrigin};
  std::string pin_;
  std::optional<test::Coordination> service_;
  std::size_t requests_ = 0;
};

// Plays the host application until the mode ends.
std::vector<json> drive(processes::Child& child, const Paired& computer) {
  std::vector<json> lines;
  while (auto line = child.next_line(60s)) {
    lines.push_back(json::parse(*line));
    if (lines.back()["event"] != "sign") continue;
    const std::string message = lines.back()["message"];
    const std::string signature = core::hex(core::crypto::sign_sha256(computer.key, message));
    child.write_input(json{{"signature", signature}}.dump() + "\n");
  }
  return lines;
}

TEST_F(ProbeRoute, BothFamiliesAreVerifiedAndARevokedComputerEndsTheHomeSide) {
  const Paired computer;
  pair(computer);
  auto home = home_side();
  processes::Child child = client();
  child.write_input(approval(computer).dump() + "\n");
  const std::vector<json> lines = drive(child, computer);
  const auto outcome = child.finish(10s);
  EXPECT_EQ(home.get(), "") << outcome.err;

  std::vector<std::string> stages;
  for (const auto& line : lines) {
    if (line["event"] == "progress") stages.push_back(line["stage"]);
  }
  EXPECT_EQ(stages,
            std::vector<std::string>({"discovery", "coordination", "waiting", "connecting"}));
  ASSERT_GE(lines.size(), 2u);
  const json& diagnostics = lines[lines.size() - 2];
  EXPECT_EQ(diagnostics["event"], "diagnostics");
  EXPECT_EQ(diagnostics["report"]["outcome"], "ice_probe_verified");
  EXPECT_EQ(diagnostics["report"]["stage"], "ice_private_probe_verified");
  for (const char* family : {"ipv4", "ipv6"}) {
    SCOPED_TRACE(family);
    EXPECT_EQ(diagnostics["report"][family]["discovered"], true);
    EXPECT_EQ(diagnostics["report"][family]["peer_candidates"], 1);
  }
  EXPECT_EQ(lines.back(),
            json({{"event", "ice-result"}, {"media_relay", false}, {"success", true}}));
  EXPECT_EQ(outcome.status, 0);

  const auto attempt = home_->diagnostics.snapshot().attempts.back();
  EXPECT_EQ(attempt.outcome, "ice_probe_verified");
  EXPECT_EQ(attempt.ipv4.handshakes_completed + attempt.ipv6.handshakes_completed, 2u);
  // The home answered both families, IPv4 first.
  const auto offer = service_->received("ice-offer");
  ASSERT_EQ(offer.size(), 1u);
  const json body = json::parse(offer[0].body);
  ASSERT_EQ(body["descriptions"].size(), 2u);
  EXPECT_EQ(body["descriptions"][0]["ipv6"], false);
  EXPECT_EQ(body["descriptions"][1]["ipv6"], true);

  // A second computer is revoked while its probe runs.
  const Paired revoked;
  pair(revoked);
  // The stand-in holds the home's "ice-offer" for 5 s, so the probe is still
  // running when the computer is revoked.
  service_->fault(
      [](const test::Coordination::Received& received) -> std::optional<test::Coordination::Reply> {
        if (received.op != "ice-offer") return std::nullopt;
        return test::Coordination::Reply{200, R"({"ok":true})", {}, 5000ms};
      });
  auto late_home = home_side();
  processes::Child late = client();
  late.write_input(approval(revoked).dump() + "\n");
  std::thread host([&] { drive(late, revoked); });
  EXPECT_TRUE(service_->wait_for("ice-offer", 2, 30s));
  home_.exec("DELETE FROM native_devices WHERE id='" + revoked.device + "'");
  const std::string error = late_home.get();
  // Without the re-check the home would have carried on once the offer was sent.
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(home_->diagnostics.snapshot().attempts.back().outcome, "failed");
  late.signal(SIGKILL);
  host.join();
}

}  // namespace
