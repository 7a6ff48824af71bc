// The home TLS identity file, checked with the openssl tool.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/secrets.hpp"
#include "lan/lan.hpp"
#include "support/home.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/server.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

std::string prepare_error(const fs::path& state, const std::string& host) {
  try {
    lan::prepare(state, host);
    return "";
  } catch (const std::exception& error) {
    return error.what();
  }
}

TEST(HomeIdentity, CreatedOnceAsCompactPrivateJsonThatOpensslReads) {
  test::TempDir dir;
  const lan::Identity identity = lan::prepare(dir.path(), "t.local");
  const fs::path file = dir.path() / "lan-identity.json";
  struct stat metadata {};
  ASSERT_EQ(::stat(file.c_str(), &metadata), 0);
  EXPECT_EQ(metadata.st_mode & 0777, 0600u);
  const std::string text = read(file);
  const auto stored = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(stored.dump(), text);  // compact, keys in the order host, certificate, key
  EXPECT_EQ(std::vector<std::string>({"host", "certificate", "key"}),
            std::vector<std::string>({stored.begin().key(), std::next(stored.begin()).key(),
                                      std::next(stored.begin(), 2).key()}));
  EXPECT_TRUE(identity.key.starts_with("-----BEGIN PRIVATE KEY-----"));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  write(dir.path() / "cert.pem", identity.certificate);
  const auto shown =
      test::run({"/usr/bin/openssl", "x509", "-in", (dir.path() / "cert.pem").string(), "-noout",
                 "-text", "-dates", "-subject"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("Version: 3 (0x2)"), std::string::npos);
  EXPECT_NE(shown.out.find("subject=CN = t.local"), std::string::npos);
  EXPECT_NE(shown.out.find("DNS:t.local"), std::string::npos);
  EXPECT_NE(shown.out.find("ASN1 OID: prime256v1"), std::string::npos);
  EXPECT_NE(shown.out.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  // The four extensions, in order.
  std::size_t at = 0;
  for (const char* extension :
       {"X509v3 Basic Constraints: critical", "CA:FALSE", "X509v3 Key Usage: critical",
        "Digital Signature", "X509v3 Extended Key Usage:", "TLS Web Server Authentication",
        "X509v3 Subject Alternative Name:"}) {
    SCOPED_TRACE(extension);
    const auto found = shown.out.find(extension, at);
    ASSERT_NE(found, std::string::npos);
    at = found;
  }
  // Valid from 300 s ago for 365 days.
  const auto certificate = core::crypto::certificate_from_pem(identity.certificate);
  const std::time_t now = std::time(nullptr);
  EXPECT_TRUE(core::crypto::valid_at(certificate, now - 290));
  EXPECT_FALSE(core::crypto::valid_at(certificate, now - 320));
  EXPECT_TRUE(core::crypto::valid_at(certificate, now + 365 * 86400 - 10));
  EXPECT_FALSE(core::crypto::valid_at(certificate, now + 365 * 86400 + 10));

  // A second call reuses the file unchanged.
  const lan::Identity again = lan::prepare(dir.path(), "t.local");
  EXPECT_EQ(again.certificate, identity.certificate);
  EXPECT_EQ(again.key, identity.key);
  EXPECT_EQ(read(file), text);
}

TEST(HomeIdentity, RefusesAnotherHostAMismatchedKeyAndBrokenFiles) {
  test::TempDir dir;
  const fs::path file = dir.path() / "lan-identity.json";
  EXPECT_EQ(prepare_error(dir.path(), "t.LOCAL"),
            "Automatic local hostname must be a valid .local name");
  const lan::Identity identity = lan::prepare(dir.path(), "t.local");
  const std::string text = read(file);
  EXPECT_EQ(prepare_error(dir.path(), "other.local"),
            "Mac hostname changed. Existing local identity needs a reviewed reset before "
            "relinking.");
  EXPECT_EQ(read(file), text);

  auto stored = nlohmann::ordered_json::parse(text);
  stored["key"] = core::crypto::private_key_pem(core::crypto::generate_p256());
  write(file, stored.dump());
  EXPECT_EQ(prepare_error(dir.path(), "t.local"), "Local TLS key does not match its certificate");

  stored = nlohmann::ordered_json::parse(text);
  stored["note"] = "extra keys are ignored";
  write(file, stored.dump());
  EXPECT_EQ(prepare_error(dir.path(), "t.local"), "");
  stored.erase("key");
  write(file, stored.dump());
  EXPECT_EQ(prepare_error(dir.path(), "t.local"), "missing field `key`");

  // An expired certificate for the right key.
  const auto key = core::crypto::generate_p256();
  const auto old = core::crypto::self_signed(key, "t.local", std::time(nullptr) - 400 * 86400);
  write(file, nlohmann::ordered_json({{"host", "t.local"},
                                      {"certificate", core::crypto::certificate_pem(old)},
                                      {"key", core::crypto::private_key_pem(key)}})
                  .dump());
  EXPECT_EQ(prepare_error(dir.path(), "t.local"),
            "Local TLS identity expired. Renew it and verify the new identity before relinking.");
}

TEST(HomeIdentity, FingerprintOnlyForALocalOrigin) {
  auth_test::Home other("https://home.example");
  EXPECT_EQ(lan::fingerprint(*other), std::nullopt);
  auth_test::Home none;
  EXPECT_EQ(lan::fingerprint(*none), std::nullopt);

  auth_test::Home home("https://t.local:19477");
  EXPECT_THROW(lan::fingerprint(*home), std::exception);  // no file yet: the internal error
  const lan::Identity identity = lan::prepare(home->state_dir, "t.local");
  EXPECT_EQ(lan::fingerprint(*home),
            core::digest(core::crypto::certificate_der(
                core::crypto::certificate_from_pem(identity.certificate))));
  auto stored = nlohmann::ordered_json::parse(read(home->state_dir / "lan-identity.json"));
  stored["host"] = "u.local";
  write(home->state_dir / "lan-identity.json", stored.dump());
  try {
    lan::fingerprint(*home);
    ADD_FAILURE() << "no refusal";
  } catch (const core::ApiError& error) {
    EXPECT_EQ(error.status, 400u);
    EXPECT_EQ(error.message, "Local host identity does not match.");
  }
}

}  // namespace

namespace {

TEST(HomeIdentity, StartUpPreparesItReusesItAndStopsForAnotherHost) {
  // The local-network origin is a public origin: its server binds the fixed backend port.
  test::NetworkNamespace network(std::vector<std::string>{});
  ASSERT_TRUE(network.entered() && network.failure().empty()) << network.failure();
  test::TempDir state;
  {
    test::ServerProcess::Options options;
    options.state = state.path();
    options.args = {"--lan-host", "T.local"};
    test::ServerProcess server(options);
    EXPECT_EQ(server.stop(), 0);
  }
  const std::string first = read(state.path() / "lan-identity.json");
  EXPECT_EQ(nlohmann::json::parse(first)["host"], "t.local");
  {
    test::ServerProcess::Options options;
    options.state = state.path();
    options.args = {"--lan-host", "t.local"};
    test::ServerProcess server(options);
    EXPECT_EQ(server.stop(), 0);
  }
  EXPECT_EQ(read(state.path() / "lan-identity.json"), first);

  // An identity made for another host stops start-up with its message.
  test::TempDir moved;
  fs::copy_file(state.path() / "lan-identity.json", moved.path() / "lan-identity.json");
  const auto refused = test::run({processes::binary().string(), "--state", moved.path().string(),
                                  "--listen", "127.0.0.1:0", "--lan-host", "other.local"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Error: Mac hostname changed. Existing local identity needs a "
                             "reviewed reset before relinking."),
            std::string::npos)
      << refused.err;
}

}  // namespace
