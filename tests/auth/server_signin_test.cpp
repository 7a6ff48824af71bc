// Sign-in from afar against the real server: a passkey from a software
// authenticator, and a computer key made and used with the openssl tool.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/secrets.hpp"
#include "support/authenticator.hpp"
#include "support/netns.hpp"
#include "support/server.hpp"

namespace {

using test::Headers;
using test::HttpResponse;
using test::ServerProcess;

// The port is not the default one, so it has to appear in the Host header, in the Origin header
// and in the signed texts, but not in the passkey's relying party id.
const std::string kOrigin = "https://home.example:8443";

class RemoteSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // A public origin binds the fixed backend port: the server gets a network of its own.
    network_.emplace(std::vector<std::string>{});
    // A fatal failure here ends SetUp before the server is started, and GoogleTest then skips the
    // test body.
    ASSERT_TRUE(network_->entered() && network_->failure().empty()) << network_->failure();
    ServerProcess::Options options;
    options.args = {"--public-origin", kOrigin};
    server_.emplace(options);
    // This login counts as one of the 30 sign-in attempts per minute, which the parallel test
    // relies on.
    cookie_ = server_->login().value_or("");
  }

  // A call by the owner at home: it carries the password session and the local key and leaves the
  // Host header alone. A null body is sent as an empty one, not as the text "null".
  HttpResponse owner(const std::string& path, const nlohmann::json& body = nullptr) {
    return server_->request("POST", path,
                            {{"Cookie", cookie_},
                             {"x-vorlin-local-key", server_->local_key()},
                             {"Content-Type", "application/json"}},
                            body.is_null() ? "" : body.dump());
  }

  HttpResponse device(const std::string& path, const nlohmann::json& body,
                      const std::string& origin = kOrigin) {
    // Behind the relay, the Host header is the public origin's authority.
    return server_->request("POST", path,
                            {{"Host", origin.substr(origin.find("//") + 2)},
                             {"Origin", origin},
                             {"Content-Type", "application/json"}},
                            body.is_null() ? "" : body.dump());
  }

  // Asks for a fresh enrollment code. The status check is not fatal because ASSERT macros cannot
  // be used in a function that returns a value.
  std::string code() {
    const HttpResponse made = owner("/api/admin/enrollment");
    EXPECT_EQ(made.status, 200u) << made.body;
    return nlohmann::json::parse(made.body).at("code");
  }

  // Approves a queued request and collects the device session by polling.
  std::string approve_and_poll(const nlohmann::json& queued) {
    // The owner has to repeat the request id together with its confirmation. The approval itself
    // returns no session; the device fetches that with the poll token it alone was given, so the
    // cookie comes from the second answer.
    const HttpResponse approved =
        owner("/api/admin/pairing/approve", {{"id", queued.at("request")},
                                             {"confirmation", queued.at("confirmation")},
                                             {"approve", true}});
    EXPECT_EQ(approved.body, R"({"ok":true})");
    const HttpResponse polled = device("/api/pairing/poll", {{"token", queued.at("poll_token")}});
    EXPECT_EQ(polled.body, R"({"ok":true})");
    return polled.header("set-cookie");
  }

  // Members are destroyed in reverse order, so the server goes before the network it runs in.
  std::optional<test::NetworkNamespace> network_;
  std::optional<ServerProcess> server_;
  std::string cookie_;
};

nlohmann::json json_of(const HttpResponse& response) {
  // Parsing without exceptions gives a discarded value for text that is not JSON. error_of then
  // sees no object and returns the raw body, so a failed comparison shows what the server really
  // sent.
  return nlohmann::json::parse(response.body, nullptr, false);
}

std::string error_of(const HttpResponse& response) {
  const auto body = json_of(response);
  return body.is_object() ? body.value("error", "") : response.body;
}

// Follows one passkey through its whole life: the code starts the registration, finishing it
// merely queues a request, and the owner's approval turns that into a device with a session. The
// same authenticator then signs in without a code.
TEST_F(RemoteSignIn, PasskeyRegistersThroughPairingAndSignsIn) {
  test::Authenticator authenticator(kOrigin, "home.example");
  const HttpResponse start =
      device("/api/passkeys/register/start", {{"code", code()}, {"label", "Phone"}});
  ASSERT_EQ(start.status, 200u) << start.body;
  const auto options = json_of(start);
  // WebAuthn counts the timeout in milliseconds, so this is 300 s, the same span as the pending
  // request's expires_in further down.
  EXPECT_EQ(options["options"]["publicKey"]["timeout"], 300000);
  const HttpResponse queued = device("/api/passkeys/register/finish",
                                     {{"ceremony", options["ceremony"]},
                                      {"credential", authenticator.create(options["options"])}});
  ASSERT_EQ(queued.status, 200u) << queued.body;
  const auto pending = json_of(queued);
  EXPECT_EQ(pending["expires_in"], 300);
  const std::string session = approve_and_poll(pending);
  EXPECT_TRUE(session.starts_with("__Host-vorlin_session=")) << session;
  // The session lasts 28800 s, which is 8 hours. Browsers accept the "__Host-" prefix only on
  // cookies that are also marked Secure.
  EXPECT_NE(session.find("Max-Age=28800; Secure"), std::string::npos);

  const HttpResponse sign_in = device("/api/passkeys/authenticate/start", nullptr);
  ASSERT_EQ(sign_in.status, 200u) << sign_in.body;
  const auto request = json_of(sign_in);
  // Kept in a variable because the identical message is sent again below, where the ceremony must
  // prove to be used up.
  const nlohmann::json finish = {{"ceremony", request["ceremony"]},
                                 {"credential", authenticator.get(request["options"])}};
  const HttpResponse signed_in = device("/api/passkeys/authenticate/finish", finish);
  ASSERT_EQ(signed_in.status, 200u) << signed_in.body;
  const std::string cookie = signed_in.header("set-cookie");
  // A Set-Cookie value carries attributes after the first semicolon, and only the name=value part
  // in front of it belongs in a Cookie header.
  const HttpResponse devices = server_->request("GET", "/api/security/devices",
                                                {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_EQ(devices.status, 200u);
  EXPECT_EQ(json_of(devices)["devices"][0]["kind"], "passkey");
  EXPECT_EQ(error_of(device("/api/passkeys/authenticate/finish", finish)),
            "This sign-in challenge expired or was already used.");

  // Another port in the Origin header never reaches the ceremony.
  EXPECT_EQ(
      error_of(device("/api/passkeys/authenticate/start", nullptr, "https://home.example:8444")),
      "Open your configured HTTPS Tamorix address to use passkeys.");
  const auto mode = json_of(server_->request("GET", "/api/auth/mode"));
  EXPECT_EQ(mode["passkeys"], true);
  EXPECT_EQ(mode["origin"], kOrigin);
}

// A key made by the openssl tool, with its public half as the hex the computer sends.
class OpensslKey {
 public:
  // The parameters choose the curve and how it is written into the key file. The public half is
  // exported as DER and kept as hex, in the form in which the register call takes it.
  explicit OpensslKey(const std::vector<std::string>& parameters) {
    std::vector<std::string> argv = {"/usr/bin/openssl", "ecparam"};
    argv.insert(argv.end(), parameters.begin(), parameters.end());
    argv.insert(argv.end(), {"-genkey", "-noout", "-out", path("key.pem")});
    EXPECT_EQ(test::run(argv).status, 0);
    EXPECT_EQ(test::run({"/usr/bin/openssl", "pkey", "-in", path("key.pem"), "-pubout", "-outform",
                         "DER", "-out", path("public.der")})
                  .status,
              0);
    public_key = core::hex(read("public.der"));
  }

  std::string sign(const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before openssl reads it.
    std::ofstream(path("text"), std::ios::binary) << text;
    EXPECT_EQ(test::run({"/usr/bin/openssl", "dgst", "-sha256", "-sign", path("key.pem"), "-out",
                         path("signature"), path("text")})
                  .status,
              0);
    return core::hex(read("signature"));
  }

  std::string public_key;

 private:
  std::string path(const char* name) const { return (dir_.path() / name).string(); }
  std::string read(const char* name) const {
    std::ifstream file(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  test::TempDir dir_;
};

// The text a computer signs to register. The server must arrive at the same bytes, so order and
// newlines matter. Naming the origin, the code and the key ties the signature to this one
// registration.
std::string enroll_text(const std::string& origin, const std::string& code,
                        const std::string& key) {
  return "vorlin-native-enroll-v1\n" + origin + "\n" + code + "\n" + key;
}

TEST_F(RemoteSignIn, ComputerKeyMadeWithOpensslRegistersAndSignsIn) {
  OpensslKey computer({"-name", "prime256v1"});
  // One code serves all the attempts of this test. The successful registration at the end
  // therefore also proves that the refusals before it left the code usable.
  const std::string invitation = code();
  const auto register_with = [&](OpensslKey& key, const std::string& signature) {
    return device("/api/native/register", {{"code", invitation},
                                           {"label", "Studio"},
                                           {"public_key", key.public_key},
                                           {"signature", signature}});
  };
  OpensslKey p384({"-name", "secp384r1"});
  OpensslKey explicit_curve({"-name", "prime256v1", "-param_enc", "explicit"});
  const std::string good = computer.sign(enroll_text(kOrigin, invitation, computer.public_key));
  // Each row is meant to fail at a different point. Cutting 4 hex digits removes 2 bytes but
  // leaves valid hex, so that row gets as far as verification. Replacing the first two digits with
  // "zz" keeps the length and spoils the hex. The other origin differs from the right one by the
  // missing port.
  const struct {
    const char* name;
    OpensslKey* key;
    std::string signature;
    const char* error;
  } refusals[] = {
      // A P-384 signature is longer than any P-256 one, so a short one is sent to
      // reach the key check.
      {"P-384 key", &p384, good, "A P-256 device key is required."},
      // Spelled-out curve parameters make the key text longer than 512 characters.
      {"explicit parameters", &explicit_curve,
       explicit_curve.sign(enroll_text(kOrigin, invitation, explicit_curve.public_key)),
       "Invalid device proof."},
      {"truncated signature", &computer, good.substr(0, good.size() - 4),
       "Device proof did not verify."},
      {"signature over another origin", &computer,
       computer.sign(enroll_text("https://home.example", invitation, computer.public_key)),
       "Device proof did not verify."},
      {"signature not hex", &computer, "zz" + good.substr(2), "Invalid device proof."},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const HttpResponse refused = register_with(*refusal.key, refusal.signature);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(error_of(refused), refusal.error);
  }
  // None of the refusals spent the code.
  const HttpResponse queued = register_with(computer, good);
  ASSERT_EQ(queued.status, 200u) << queued.body;
  const auto pending = json_of(queued);
  // The returned session is dropped on purpose: what counts here is that the approval stores the
  // computer, which then signs in with its key.
  approve_and_poll(pending);

  // The id of the approved request is the id of the device from now on.
  const HttpResponse start =
      device("/api/native/authenticate/start", {{"device", pending["request"]}});
  ASSERT_EQ(start.status, 200u) << start.body;
  const auto challenge = json_of(start);
  // The sign-in text has its own first line, so a signature made for registration cannot serve
  // here. The nonce and the ceremony are new for each start, which keeps an old signature from
  // being used again.
  const std::string text = "vorlin-native-signin-v1\n" + kOrigin + "\n" +
                           challenge["ceremony"].get<std::string>() + "\n" +
                           challenge["nonce"].get<std::string>();
  const HttpResponse finished =
      device("/api/native/authenticate/finish",
             {{"ceremony", challenge["ceremony"]}, {"signature", computer.sign(text)}});
  EXPECT_EQ(finished.status, 200u) << finished.body;
  EXPECT_TRUE(finished.header("set-cookie").starts_with("__Host-vorlin_session="));
}

TEST_F(RemoteSignIn, SignInLimitStaysExactUnderParallelAttempts) {
  // 200 attempts at once: exactly 29 more pass the limit after the login above
  // used one of the 30.
  std::vector<std::thread> threads;
  // The counters are atomic because 200 threads raise them.
  std::atomic<int> counted{0};
  std::atomic<int> limited{0};
  for (int i = 0; i < 200; ++i) {
    threads.emplace_back([&] {
      // The device "x" does not exist, so an attempt that gets past the limit ends as 403 and one
      // that does not as 429. Any other status is counted nowhere and would leave the sums short
      // of 29 + 171 = 200.
      const HttpResponse answer = device("/api/native/authenticate/start", {{"device", "x"}});
      if (answer.status == 429) ++limited;
      if (answer.status == 403) ++counted;
    });
  }
  // The threads refer to the counters on this stack frame, so they must be finished before the
  // totals are read and the test returns.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counted.load(), 29);
  EXPECT_EQ(limited.load(), 171);
}

}  // namespace
