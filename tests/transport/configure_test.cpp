// The owner's relay settings call: its order of checks against the real server,
// and the stored value when the save fails, in process.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "support/app.hpp"
#include "support/home.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/run.hpp"
#include "support/server.hpp"
#include "support/temp.hpp"
#include "transport/handlers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpResponse;
using test::ServerProcess;

// Compared as text, so the order of the fields and the spacing count as well.
constexpr const char* kStored = R"({"ok":true,"restart_required":true})";
constexpr const char* kOwnerOnly = "Use the home Mac’s Library menu to manage access.";

// Key and certificate files that pass the checks.
struct RelayFiles {
  // The key is made owner-only, while the certificate may be read by everyone.
  RelayFiles() {
    processes::write_text(dir / "key", "key");
    ::chmod((dir / "key").c_str(), 0600);
    processes::write_text(dir / "cert.pem", "cert");
    ::chmod((dir / "cert.pem").c_str(), 0644);
  }

  // The body that stores them, with the relay text given.
  std::string body(const std::string& relay = "me@relay.example.com",
                   bool client_ca = false) const {
    nlohmann::json settings = {{"relay", relay},
                               {"ssh_key", (dir / "key").string()},
                               {"tls_cert", (dir / "cert.pem").string()},
                               {"tls_key", (dir / "key").string()}};
    // The certificate doubles as the client CA; a path to an existing file is what matters to
    // these tests.
    if (client_ca) settings["client_ca"] = (dir / "cert.pem").string();
    return nlohmann::json{{"settings", settings}}.dump();
  }

  // The settings hold paths into this folder, which is why the tests create it before the server:
  // it is then removed after the server has ended.
  test::TempDir dir;
};

// Signed-in calls, with or without the owner's admin key.
class Caller {
 public:
  // Logs in once and reuses the cookie. A failed login is not reported here; the cookie is then
  // empty.
  explicit Caller(const ServerProcess& server)
      : server_(server), cookie_(server.login().value_or("")) {}

  HttpResponse post(const std::string& body, bool owner = true,
                    const char* content_type = "application/json") const {
    test::Headers headers{{"Cookie", cookie_}};
    // The session cookie is sent either way, so a call without this header is signed in but not
    // the owner's.
    if (owner) headers.emplace_back("x-vorlin-local-key", server_.local_key());
    // A null type leaves the header out, which the 415 check needs.
    if (content_type) headers.emplace_back("Content-Type", content_type);
    return server_.request("POST", "/api/admin/transport", headers, body);
  }

 private:
  const ServerProcess& server_;
  std::string cookie_;
};

std::string error_of(const HttpResponse& response) {
  // An answer without an "error" field gives an empty string.
  return nlohmann::json::parse(response.body, nullptr, false).value("error", "");
}

nlohmann::json stored_transport(const ServerProcess& server) {
  // A missing "transport" key also reads as null, so is_null holds whether the field is absent or
  // stored as null.
  return nlohmann::json::parse(processes::read_text(server.state() / "config.json"))["transport"];
}

// Each step sends a request that would fail a later check too, so the status it gets shows which
// check comes first. The calls without the owner's key come before those with it.
TEST(RelaySettingsCall, OrderOfChecksWithoutAnOrigin) {
  RelayFiles files;
  ServerProcess server;
  const Caller call(server);
  // The body is read before the owner check.
  HttpResponse answer = call.post("not json", false);
  EXPECT_EQ(answer.status, 400u) << answer.body;
  EXPECT_EQ(call.post("{}", false, nullptr).status, 415u);
  // Valid JSON of the wrong shape gives 422, where text that is not JSON gave 400.
  answer = call.post(R"({"settings":{"relay":"a@b"}})", false);
  EXPECT_EQ(answer.status, 422u);
  EXPECT_NE(answer.body.find("missing field `ssh_key`"), std::string::npos) << answer.body;
  // Written as raw text because a json object cannot hold the same key twice.
  answer = call.post(R"({"settings":null,"settings":null})", false);
  EXPECT_EQ(answer.status, 422u);
  EXPECT_NE(answer.body.find("duplicate field `settings`"), std::string::npos) << answer.body;
  answer = call.post(R"({"settings":"me@relay"})", false);
  EXPECT_EQ(answer.status, 422u) << answer.body;
  // Then the owner, whatever the settings.
  for (const std::string& body : {std::string("{}"), files.body(), files.body("no-at")}) {
    answer = call.post(body, false);
    EXPECT_EQ(answer.status, 403u) << body;
    EXPECT_EQ(error_of(answer), kOwnerOnly);
  }
  // Then the settings, before the origin.
  answer = call.post(files.body("me@relay:22"));
  EXPECT_EQ(answer.status, 400u);
  // No origin is set on this server either, so getting this message and not the 500 below fixes
  // the order of the two.
  EXPECT_EQ(error_of(answer),
            "Relay may contain only a username and hostname or IPv4 address, without options, "
            "spaces, or a port.");
  // Valid settings without an origin are the server's fault, told in its log only.
  answer = call.post(files.body());
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(error_of(answer), "Operation failed; see the server log.");
  EXPECT_TRUE(server.wait_for_stderr("API error: Set a public HTTPS address first", 5000ms));
  EXPECT_TRUE(stored_transport(server).is_null());
  // Clearing needs no origin.
  for (const char* body : {"{}", R"({"settings":null,"other":1})"}) {
    // An absent field and a null mean the same, and an unknown field is ignored.
    answer = call.post(body);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body, kStored);
  }
}

// A public origin binds the fixed backend port: each server gets a network of its own.
class RelaySettingsWithOrigin : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must happen before the test body starts its server, which inherits this namespace.
    network_.emplace(std::vector<std::string>{});
    ASSERT_TRUE(network_->entered() && network_->failure().empty()) << network_->failure();
  }

  // Fixture members outlive the local variables of the test body, so the server is gone before its
  // network and files are.
  std::optional<test::NetworkNamespace> network_;
  RelayFiles files_;
};

TEST_F(RelaySettingsWithOrigin, StoredOnPort443AndCleared) {
  ServerProcess server(ServerProcess::Options{{"--public-origin", "https://relay.lab.test"}});
  const Caller call(server);
  // An IPv4 relay and a client CA, so that each of the five fields has a value to store.
  HttpResponse answer = call.post(files_.body("me@203.0.113.5", true));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, kStored);
  const std::string text = processes::read_text(server.state() / "config.json");
  const std::string key = (files_.dir / "key").string();
  const std::string cert = (files_.dir / "cert.pem").string();
  // Checks the file as text, including indentation and field order. That order is the server's
  // own: nlohmann::json sorts keys, so the request names client_ca first, while the file has it
  // last.
  EXPECT_NE(text.find("  \"transport\": {\n"
                      "    \"relay\": \"me@203.0.113.5\",\n"
                      "    \"ssh_key\": \"" +
                      key +
                      "\",\n"
                      "    \"tls_cert\": \"" +
                      cert +
                      "\",\n"
                      "    \"tls_key\": \"" +
                      key +
                      "\",\n"
                      "    \"client_ca\": \"" +
                      cert +
                      "\"\n"
                      "  },\n"),
            std::string::npos)
      << text;
  answer = call.post(R"({"settings":null})");
  EXPECT_EQ(answer.body, kStored);
  // Without this the answer alone would not show that the stored value is gone.
  EXPECT_TRUE(stored_transport(server).is_null());
}

// With no relay settings stored, the server starts on port 8443 without complaint, and the refusal
// comes from the call.
TEST_F(RelaySettingsWithOrigin, AnotherPortIsRefused) {
  ServerProcess server(ServerProcess::Options{{"--public-origin", "https://relay.lab.test:8443"}});
  const Caller call(server);
  const HttpResponse answer = call.post(files_.body());
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(error_of(answer), "The integrated relay uses public HTTPS port 443.");
  EXPECT_TRUE(stored_transport(server).is_null());
}

// A save that fails leaves the configuration in memory as the file has it.
TEST(RelaySettingsStore, AFailedSaveChangesNothing) {
  // Runs the handler in process, where the configuration in memory can be looked at directly, and
  // sends the same request twice: once with the save blocked and once with the way free.
  RelayFiles files;
  test::TempDir state;
  Config config = Config::fresh();
  config.public_origin = "https://relay.lab.test";
  auto app = test::make_app(state.path(), config);
  // save_config cannot replace a folder in the temporary file's place.
  fs::create_directory(state / "config.tmp");
  auto request = auth_test::request(
      boost::beast::http::verb::post, "/api/admin/transport",
      {{"x-vorlin-local-key", config.local_key}, {"content-type", "application/json"}},
      files.body());
  EXPECT_ANY_THROW(test::run_task(transport::configure(app, request)));
  // Would fail if the new settings were put in memory before the save and left there when it
  // threw.
  EXPECT_FALSE(app->config.lock()->transport);

  // With the folder gone the unchanged request succeeds, so the blocked save was the sole cause of
  // the failure above.
  fs::remove(state / "config.tmp");
  const auto stored = test::run_task(transport::configure(app, request));
  EXPECT_EQ(stored.status, 200u);
  EXPECT_TRUE(app->config.lock()->transport);
}

}  // namespace
