// Account enrollment against the real server with a home identity: the statement
// verifies with openssl, and computers are linked on the account's word.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/secrets.hpp"
#include "direct/handlers.hpp"
#include "support/home.hpp"
#include "support/netns.hpp"
#include "support/server.hpp"

namespace {

using test::HttpResponse;
using test::ServerProcess;

class Account : public ::testing::Test {
 protected:
  void SetUp() override {
    // A public origin binds the fixed backend port: the server gets a network of its own.
    network_.emplace(std::vector<std::string>{});
    ASSERT_TRUE(network_->entered() && network_->failure().empty()) << network_->failure();
    ServerProcess::Options options;
    options.args = {"--lan-host", "studio.local"};
    server_.emplace(options);
    cookie_ = server_->login().value_or("");
  }

  HttpResponse owner(const std::string& path, const nlohmann::json& body) {
    return server_->request("POST", path,
                            {{"Cookie", cookie_},
                             {"x-vorlin-local-key", server_->local_key()},
                             {"Content-Type", "application/json"}},
                            body.dump());
  }

  std::optional<test::NetworkNamespace> network_;
  std::optional<ServerProcess> server_;
  std::string cookie_;
};

std::string error_of(const HttpResponse& response) {
  return nlohmann::json::parse(response.body).value("error", "");
}

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST_F(Account, EnrollmentStatementVerifiesWithOpenssl) {
  const std::string nonce(43, 'n');
  const HttpResponse answer =
      owner("/api/admin/account/enrollment", {{"user_id", "user-1"}, {"nonce", nonce}});
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const auto body = nlohmann::ordered_json::parse(answer.body);
  EXPECT_EQ(answer.body.find("{\"certificate\":"), 0u);
  const std::string payload = body["payload"];
  const auto statement = nlohmann::ordered_json::parse(payload);
  EXPECT_EQ(statement.dump(), payload);  // compact, keys as written
  std::vector<std::string> keys;
  for (const auto& item : statement.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            std::vector<std::string>({"accountConnect", "browserStreaming", "devices", "issued",
                                      "name", "nonce", "origin", "purpose", "userId", "v"}));
  EXPECT_EQ(statement["name"], "studio library");
  EXPECT_EQ(statement["origin"], "https://studio.local:19477");
  EXPECT_EQ(statement["devices"], nlohmann::ordered_json::array());

  test::TempDir dir;
  write(dir.path() / "certificate.der",
        *core::crypto::from_hex(body["certificate"].get<std::string>()));
  write(dir.path() / "signature", *core::crypto::from_hex(body["signature"].get<std::string>()));
  write(dir.path() / "payload", payload);
  const auto key = test::run({"/usr/bin/openssl", "x509", "-inform", "DER", "-in",
                              (dir.path() / "certificate.der").string(), "-pubkey", "-noout"});
  ASSERT_EQ(key.status, 0) << key.err;
  write(dir.path() / "public.pem", key.out);
  const auto verified = test::run(
      {"/usr/bin/openssl", "dgst", "-sha256", "-verify", (dir.path() / "public.pem").string(),
       "-signature", (dir.path() / "signature").string(), (dir.path() / "payload").string()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("Verified OK"), std::string::npos);

  const struct {
    std::string user_id;
    std::string nonce;
  } refused[] = {{"", nonce},
                 {std::string(129, 'u'), nonce},
                 {"u", std::string(42, 'n')},
                 {"u", std::string(44, 'n')},
                 {"u", std::string(42, 'n') + "+"}};
  for (const auto& [user_id, bad_nonce] : refused) {
    SCOPED_TRACE(user_id.size());
    const HttpResponse refusal =
        owner("/api/admin/account/enrollment", {{"user_id", user_id}, {"nonce", bad_nonce}});
    EXPECT_EQ(refusal.status, 400u);
    EXPECT_EQ(error_of(refusal), "Invalid account enrollment.");
  }
  EXPECT_EQ(
      owner("/api/admin/account/enrollment", {{"user_id", std::string(128, 'u')}, {"nonce", nonce}})
          .status,
      200u);
  EXPECT_EQ(
      owner("/api/admin/account/enrollment", {{"user_id", "u"}, {"nonce", nonce}, {"extra", "x"}})
          .status,
      422u);
}

TEST_F(Account, DeviceCallIsIdempotentForTheSameKeyOnly) {
  const auto key = core::crypto::generate_p256();
  const std::string public_key = core::hex(core::crypto::public_key_der(key));
  const std::string device = "6f1b3c9e-2f4a-4c1e-9a53-0d7c2e1f5b8a";
  const nlohmann::json body = {{"device", device}, {"public_key", public_key}, {"label", " Mac "}};
  for (int i = 0; i < 2; ++i) {
    const HttpResponse linked = owner("/api/admin/account/device", body);
    ASSERT_EQ(linked.status, 200u) << linked.body;
    const auto access = nlohmann::ordered_json::parse(linked.body);
    EXPECT_EQ(access["origin"], "https://studio.local:19477");
    const auto claim = nlohmann::json::parse(access["grant"]["payload"].get<std::string>());
    EXPECT_EQ(claim["device"], device);
    EXPECT_EQ(claim["device_key"], public_key);
    EXPECT_EQ(claim["expires"].get<std::uint64_t>() - claim["issued"].get<std::uint64_t>(),
              7776000u);
  }
  const std::string other = core::hex(core::crypto::public_key_der(core::crypto::generate_p256()));
  const struct {
    nlohmann::json body;
    const char* error;
  } refusals[] = {
      {{{"device", device}, {"public_key", other}, {"label", "Mac"}},
       "This device identity belongs to another key."},
      {{{"device", "7f1b3c9e-2f4a-4c1e-9a53-0d7c2e1f5b8a"},
        {"public_key", public_key},
        {"label", "Mac"}},
       "This computer key is already enrolled."},
      {{{"device", "not-a-uuid"}, {"public_key", "zz"}, {"label", "Mac"}},
       "Invalid account device."},
      {{{"device", device}, {"public_key", public_key}, {"label", "a\tb"}},
       "Invalid account device."},
      {{{"device", device}, {"public_key", public_key}, {"label", std::string(101, 'a')}},
       "Invalid account device."},
      {{{"device", device}, {"public_key", "zz"}, {"label", "Mac"}}, "Invalid computer key."},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.error);
    const HttpResponse refused = owner("/api/admin/account/device", refusal.body);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(error_of(refused), refusal.error);
  }
}

// In-process, beside a second writer on the database file: linking leaves no
// read open on the server's writer, and only a stored key is "already enrolled".
TEST(AccountDevice, LinksBesideASecondWriterAndRefusesOnlyAStoredKey) {
  auth_test::Home home("https://t.local:19477");
  const auto link = [&home](const std::string& device, const std::string& public_key) {
    auto request = auth_test::request(
        boost::beast::http::verb::post, "/api/admin/account/device",
        {{"x-vorlin-local-key", home->config.lock()->local_key},
         {"content-type", "application/json"}},
        nlohmann::json{{"device", device}, {"public_key", public_key}, {"label", "Mac"}}.dump());
    try {
      return test::run_task(account::approve_device(home.app(), request)).status;
    } catch (const core::ApiError& error) {
      return static_cast<unsigned>(error.status);
    } catch (const std::exception&) {
      return 500u;  // what the router answers for anything else
    }
  };
  const auto key = [] {
    return core::hex(core::crypto::public_key_der(core::crypto::generate_p256()));
  };
  const std::string first = key();
  const std::string device = "6f1b3c9e-2f4a-4c1e-9a53-0d7c2e1f5b8a";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(link(device, first), 200u);
    EXPECT_TRUE(home.second_writer_checkpoints()) << "link " << i;
  }
  // Revoked after the other writer's commit: read from the current state.
  home.exec("DELETE FROM native_devices");
  auth::audit(*home, "passkey_revoked", device);
  EXPECT_EQ(link(device, first), 400u);
  EXPECT_TRUE(home.second_writer_checkpoints());

  EXPECT_EQ(link("7f1b3c9e-2f4a-4c1e-9a53-0d7c2e1f5b8a", first), 200u);
  EXPECT_EQ(link("8f1b3c9e-2f4a-4c1e-9a53-0d7c2e1f5b8a", first), 400u);  // the key is stored
  home.disk_full_on_insert("native_devices");
  EXPECT_EQ(link("9f1b3c9e-2f4a-4c1e-9a53-0d7c2e1f5b8a", key()), 500u);
  EXPECT_EQ(home.count("SELECT count(*) FROM native_devices"), 1);
}

}  // namespace
