// The remote-access switch and a paired computer's access, against the real
// server and the stand-in coordination service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/coordination.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/server.hpp"

namespace {

using test::Coordination;
using test::HttpResponse;
using test::ServerProcess;

// Each failure to reach or believe the service gives this one text, so the tests tell the causes
// apart by case name and not by answer.
constexpr const char* kNotReady =
    "Direct access enrollment is not ready. Local playback is unchanged.";

// SetUp prepares only the network and the service. Each test starts the server itself through
// start, because the tests differ in the environment they give it.
class RemoteSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    // A public origin binds the fixed backend port: the server gets a network of its own.
    network_.emplace(std::vector<std::string>{});
    // The network must be entered before the service starts, or the service would listen outside
    // the server's network.
    ASSERT_TRUE(network_->entered() && network_->failure().empty()) << network_->failure();
    service_.emplace();
  }

  // Replaces a running server, if there is one, and logs in to the new one. A failed login leaves
  // the cookie empty, so later requests carry no session.
  void start(std::map<std::string, std::optional<std::string>> environment) {
    ServerProcess::Options options;
    options.args = {"--lan-host", "studio.local"};
    options.environment = std::move(environment);
    server_.emplace(options);
    cookie_ = server_->login().value_or("");
  }

  // The body goes out as raw text, so tests can send a repeated key, which a JSON object could not
  // hold.
  HttpResponse change(const std::string& body) {
    return server_->request("POST", "/api/admin/direct",
                            {{"Cookie", cookie_},
                             {"x-vorlin-local-key", server_->local_key()},
                             {"Content-Type", "application/json"}},
                            body);
  }

  // Reads the configuration on disk and not the server's answer, so it shows what was really
  // saved. A missing key counts as off.
  bool stored_flag() {
    const auto config =
        nlohmann::json::parse(processes::read_text(server_->state() / "config.json"));
    return config.value("direct_enabled", false);
  }

  // Members are destroyed in reverse order: the server stops first, then the service, and the
  // network goes last.
  std::optional<test::NetworkNamespace> network_;
  std::optional<Coordination> service_;
  std::optional<ServerProcess> server_;
  std::string cookie_;
};

std::string error_of(const HttpResponse& response) {
  return nlohmann::json::parse(response.body).value("error", "");
}

TEST_F(RemoteSwitch, EnablingProvesTheHomeSignsAndReachesTheService) {
  start(service_->environment());
  // The extra key note is accepted here, while a repeated enabled is refused further down.
  HttpResponse answer = change(R"({"enabled":true,"note":1})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, R"({"enabled":true,"media_relay":false})");
  EXPECT_TRUE(stored_flag());
  const auto probes = service_->received("probe");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].refusal, std::nullopt);
  EXPECT_EQ(probes[0].role, "host");
  EXPECT_EQ(probes[0].body, "{}");

  // Switching off never contacts the service.
  const std::size_t before = service_->received().size();
  answer = change(R"({"enabled":false})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, R"({"enabled":false,"media_relay":false})");
  EXPECT_FALSE(stored_flag());
  EXPECT_EQ(service_->received().size(), before);

  // The body is refused before anything else.
  EXPECT_EQ(change("{}").status, 422u);
  EXPECT_EQ(change(R"({"enabled":"yes"})").status, 422u);
  EXPECT_EQ(change(R"({"enabled":true,"enabled":true})").status, 422u);
  EXPECT_EQ(service_->received().size(), before);
}

TEST_F(RemoteSwitch, EveryFaultOfTheServiceLeavesTheFlagOff) {
  start(service_->environment());
  // 131073 is one byte over 128 KiB, and 10 << 20 is 10485760 bytes. The last reply has status
  // 200, but its JSON is cut off.
  const std::pair<const char*, Coordination::Reply> faults[] = {
      {"declined", Coordination::declined()},
      {"ok as text", Coordination::text_ok()},
      {"redirect", Coordination::status(302)},
      {"server error", Coordination::status(500)},
      {"over the limit", Coordination::sized(131073)},
      {"ten megabytes", Coordination::sized(10 << 20)},
      {"not JSON", {200, "{\"ok\":true", {}, {}}},
  };
  for (const auto& [name, reply] : faults) {
    SCOPED_TRACE(name);
    service_->fault(Coordination::always(reply));
    const HttpResponse answer = change(R"({"enabled":true})");
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(error_of(answer), kNotReady);
    EXPECT_FALSE(stored_flag());
  }
  // One probe for each fault: the server neither retries nor sends a second probe after the
  // redirect.
  EXPECT_EQ(service_->received("probe").size(), std::size(faults));
}

TEST_F(RemoteSwitch, WithoutAServiceOrItsTrustEnablingIsRefused) {
  const std::pair<const char*, std::map<std::string, std::optional<std::string>>> settings[] = {
      {"no service", {{"VORLIN_COORDINATION_URL", std::nullopt}}},
      {"no trust",
       {{"VORLIN_COORDINATION_URL", service_->url()}, {"VORLIN_EXTRA_CA_FILE", std::nullopt}}},
  };
  for (const auto& [name, environment] : settings) {
    SCOPED_TRACE(name);
    start(environment);
    const HttpResponse answer = change(R"({"enabled":true})");
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(error_of(answer), kNotReady);
    EXPECT_FALSE(stored_flag());
    // Stops this server before the next one starts in the same network, where the backend port is
    // fixed.
    server_.reset();
  }
  // Without trust in the service's certificate the connection fails before a request gets through,
  // so the service records nothing in either case.
  EXPECT_TRUE(service_->received().empty());
}

TEST_F(RemoteSwitch, AServiceSlowerThanTwelveSecondsIsNotReady) {
  start(service_->environment());
  service_->fault(Coordination::always(Coordination::slow(std::chrono::seconds(14))));
  const auto began = std::chrono::steady_clock::now();
  const HttpResponse answer = change(R"({"enabled":true})");
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(error_of(answer), kNotReady);
  // The reply would come only after 14 seconds, so an earlier answer proves that the server gave
  // up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(14));
  EXPECT_FALSE(stored_flag());
}

TEST_F(RemoteSwitch, AccessNeedsTheSwitchAndAPairedComputer) {
  start(service_->environment());
  auto access = [&](const std::string& cookie) {
    return server_->request("GET", "/api/direct/access", {{"Cookie", cookie}});
  };
  // The switch is examined before the pairing: the same cookie gets this refusal first, and the
  // one about pairing once the switch is on.
  HttpResponse answer = access(cookie_);
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(error_of(answer), "Enable direct access on the home Mac first.");
  ASSERT_EQ(change(R"({"enabled":true})").status, 200u);
  // The home's own browser holds a password session.
  answer = access(cookie_);
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(error_of(answer), "A paired Mac is required.");
  EXPECT_EQ(access("").status, 401u);
}

}  // namespace
