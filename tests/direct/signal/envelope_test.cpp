// Envelopes: their record form, the sender's signature and the receiver's check.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "direct/direct.hpp"
#include "direct/signal/record.hpp"
#include "lan/lan.hpp"
#include "support/home.hpp"

namespace {

namespace crypto = core::crypto;

// Serves as the paired computer's id and as a session id, in the lowercase hyphenated form the
// reader turns other spellings into, so read values compare with it directly.
constexpr const char* kDevice = "6f1b3c9e-2f4a-4c1e-9a53-0d7c2e1f5b8a";
// A P-384 and an RSA public key, as DER SubjectPublicKeyInfo hex.
constexpr const char* kP384Key =
    "3076301006072a8648ce3d020106052b8104002203620004a2595d2ddfeea05ab7be40b6737bbc9b9208c81e1c68"
    "714bdab36aed0ac6e65be246fd965535ffbc6ad28fc7618006bebcc0883f8e5f4e023749dba344d773546975038d"
    "acc481a8a5ba7fc8bd09c57bee8d9dba6d6d3ae27f361dd96275a8e2";
// An RSA key is refused for not being an EC key, while the P-384 key above is EC but still no
// valid proof key, so the two reach different refusals.
constexpr const char* kRsaKey =
    "30819f300d06092a864886f70d010101050003818d0030818902818100c0792b375fd4f5da149d17f24b0a3c35e9"
    "646e05b6a38f7fd59817cb8a773b8baf29f13a678f032ab8508d878524ec78b19b87be786025eb5a40528947ee29"
    "414a45f0c931c8688ccd09965608b2628e8b8ec35272eb5aed1dc5cded4d98f14866ef25ae69d1aca8a555d14eba"
    "5a7d16f8982c08a204d0753866ab23ae0715fb0203010001";

// A home with its identity, and a paired computer's key.
class Envelopes : public ::testing::Test {
 protected:
  // The key and the fingerprint come from the identity in the home's state directory. The checks
  // pass only if direct::issue signs with that same identity.
  Envelopes() : home_("https://t.local:19477") {
    const auto identity = lan::prepare(home_->state_dir, "t.local");
    home_key_ = crypto::private_key_from_pem(identity.key);
    fingerprint_ =
        core::digest(crypto::certificate_der(crypto::certificate_from_pem(identity.certificate)));
    device_key_ = crypto::generate_p256();
  }

  // Issuing without a device gives a grant of role host; the home's own key then signs the
  // envelope.
  direct::Envelope host(std::string op, std::string body,
                        std::optional<std::string> session = std::nullopt) {
    auto envelope = direct::draft(direct::issue(*home_, std::nullopt), std::move(op),
                                  std::move(session), std::move(body));
    // Sealing comes last because the signature covers the op, the session and the body; changing
    // one of them afterwards leaves a stale signature.
    direct::seal(envelope, home_key_);
    return envelope;
  }

  // The grant names the computer and its public key, and the envelope is signed with the private
  // half. An empty key_text stands for the public key of device_key_. Another key goes into the
  // grant only: the signature still comes from device_key_, so such an envelope cannot verify.
  direct::Envelope device(std::string op, std::string body, std::string key_text = std::string()) {
    if (key_text.empty()) key_text = core::hex(crypto::public_key_der(device_key_));
    auto grant = direct::issue(*home_, std::make_pair(std::string(kDevice), key_text));
    auto envelope = direct::draft(std::move(grant), std::move(op), kDevice, std::move(body));
    direct::seal(envelope, device_key_);
    return envelope;
  }

  // The check's refusal, "" when the envelope passes.
  std::string check(const direct::Envelope& envelope, std::string_view role) {
    try {
      direct::verify_envelope(envelope, fingerprint_, role);
      return "";
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  auth_test::Home home_;
  crypto::Key home_key_;
  crypto::Key device_key_;
  std::string fingerprint_;
};

TEST_F(Envelopes, WrittenEnvelopesReadBackAndVerify) {
  const direct::Envelope sent = host("poll", "{}");
  const std::string text = direct::to_json(sent);
  EXPECT_TRUE(text.starts_with(R"({"grant":{"certificate":")")) << text;
  EXPECT_NE(text.find(R"(,"op":"poll","session":null,"issued":)"), std::string::npos) << text;
  const direct::Envelope read = direct::read_envelope(direct::signal::parse(text));
  EXPECT_EQ(direct::to_json(read), text);
  EXPECT_EQ(check(read, "host"), "");
  EXPECT_EQ(direct::verify_envelope(read, fingerprint_, "host").role, "host");

  // The body is text inside JSON, so its quotes are escaped on writing. They must come back
  // unchanged, or the signature over the body would not match.
  const direct::Envelope request = device("connect-request", R"({"a":"b"})");
  const auto claim = direct::verify_envelope(
      direct::read_envelope(direct::signal::parse(direct::to_json(request))), fingerprint_,
      "device");
  EXPECT_EQ(claim.device, kDevice);
}

// The field cases each spoil one thing in an envelope that is first shown to read well, so a throw
// can be put down to that fault.
TEST_F(Envelopes, ReaderRefusesEveryMalformedShape) {
  const nlohmann::json good = nlohmann::json::parse(direct::to_json(host("poll", "{}", kDevice)));
  ASSERT_NO_THROW(direct::read_envelope(good));
  const std::string grant = good["grant"].dump();
  const std::string issued = std::to_string(good["issued"].get<std::uint64_t>());
  // The envelope's text with `field` spelled as given (other fields unchanged).
  const auto with = [&](const std::string& field, const std::string& value) {
    // The text is spliced because a JSON object in memory cannot hold a repeated key or the exact
    // digits of 2^64. For op, the value "poll","op":"probe" gives {"op":"poll","op":"probe",
    // followed by the other fields.
    nlohmann::json copy = good;
    // Without the erase the field would appear twice and the case would fail as a duplicate. For
    // an unknown key such as note it removes nothing.
    copy.erase(field);
    std::string text = copy.dump();
    text.insert(1, "\"" + field + "\":" + value + ",");
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // The short session has 35 characters instead of 36. The one with misplaced hyphens keeps 36 but
  // starts with a group of nine digits, so a check of the length alone would let it through.
  // 18446744073709551616 is one more than a 64-bit unsigned integer holds.
  const Case cases[] = {
      {"duplicate op", with("op", R"("poll","op":"probe")")},
      {"duplicate key inside the grant",
       with("grant", grant.substr(0, grant.size() - 1) + R"(,"payload":"x"})")},
      {"unknown key", with("note", "1")},
      {"unknown key inside the grant",
       with("grant", grant.substr(0, grant.size() - 1) + R"(,"note":"x"})")},
      {"issued 1.0", with("issued", issued + ".0")},
      {"issued negative", with("issued", "-1")},
      {"issued 2^64", with("issued", "18446744073709551616")},
      {"issued as text", with("issued", "\"" + issued + "\"")},
      {"session too short", with("session", R"("6f1b3c9e-2f4a-4c1e-9a53-0d7c2e1f5b8")")},
      {"session with a letter past f",
       with("session", R"("6f1b3c9e-2f4a-4c1e-9a53-0d7c2e1f5b8g")")},
      {"session hyphens misplaced", with("session", R"("6f1b3c9e2-f4a-4c1e-9a53-0d7c2e1f5b8a")")},
      {"session braced but short", with("session", R"("{6f1b3c9e-2f4a-4c1e-9a53-0d7c2e1f5b8}")")},
      {"session empty", with("session", R"("")")},
      {"session a number", with("session", "5")},
      {"nonce missing",
       [&] {
         // The helper above always writes its field back, so a missing field needs a plain erase.
         nlohmann::json copy = good;
         copy.erase("nonce");
         return copy.dump();
       }()},
      {"body an object", with("body", "{}")},
      {"positional form of six values", R"([{},"poll",null,1,"n","{}"])"},
      {"an array of grants", "[" + grant + "]"},
      {"a string", R"("envelope")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(direct::read_envelope(direct::signal::parse(c.text)), direct::Error) << c.text;
  }
}

TEST_F(Envelopes, ReaderTakesEveryUuidFormAndThePositionalForm) {
  const direct::Envelope sent = host("poll", "{}", kDevice);
  const nlohmann::json good = nlohmann::json::parse(direct::to_json(sent));
  for (const char* form :
       {"6F1B3C9E-2F4A-4C1E-9A53-0D7C2E1F5B8A", "6f1b3c9e2f4a4c1e9a530d7c2e1f5b8a",
        "{6f1b3c9e-2f4a-4c1e-9a53-0d7c2e1f5b8a}",
        "urn:uuid:6f1b3c9e-2f4a-4c1e-9a53-0d7c2e1f5b8a"}) {
    SCOPED_TRACE(form);
    nlohmann::json copy = good;
    copy["session"] = form;
    const direct::Envelope read = direct::read_envelope(copy);
    EXPECT_EQ(read.session, kDevice);
    // The signed text holds the lowercase form, so the spelling does not matter.
    EXPECT_EQ(check(read, "host"), "");
  }
  // An array carries no names, so the values must stand in the record's own field order. The keys
  // are listed by hand because nlohmann::json sorts object members by name, which would put body
  // first.
  nlohmann::json positional = nlohmann::json::array();
  for (const char* key : {"grant", "op", "session", "issued", "nonce", "body", "signature"}) {
    positional.push_back(good[key]);
  }
  EXPECT_EQ(check(direct::read_envelope(positional), "host"), "");
  // A missing session reads like a null one.
  nlohmann::json without = nlohmann::json::parse(direct::to_json(host("probe", "{}")));
  without.erase("session");
  EXPECT_FALSE(direct::read_envelope(without).session.has_value());
}

TEST_F(Envelopes, CheckRefusesEveryBrokenEnvelope) {
  // Taken once, while the check reads the clock later. An envelope 29 s old may count as 30 s by
  // then and still pass; one made exactly 30 s old could slip to 31 s and be refused.
  const std::uint64_t now = direct::now();
  struct Case {
    const char* name;
    std::function<direct::Envelope()> make;
    const char* role;
    const char* refusal;  // "" for an envelope that passes
  };
  // Signing again after a change keeps the signature valid, so the refusal must come from the
  // changed field itself.
  const auto resealed = [&](direct::Envelope envelope) {
    direct::seal(envelope, home_key_);
    return envelope;
  };
  // With reseal a case tests a field rule; without it, the signature is stale or itself malformed.
  // A malformed one gives "Invalid signature", a well-formed one that does not match gives
  // "Signature rejected".
  const auto changed = [&](std::function<void(direct::Envelope&)> change, bool reseal) {
    // Copies are captured because change and reseal are parameters, gone by the time the loop
    // calls make.
    return [=, this] {
      direct::Envelope envelope = host("poll", "{}");
      change(envelope);
      return reseal ? resealed(envelope) : envelope;
    };
  };
  const std::vector<Case> cases = {
      {"issued 30 s ahead", changed([&](auto& e) { e.issued = now + 30; }, true), "host", ""},
      {"issued 29 s ago", changed([&](auto& e) { e.issued = now - 29; }, true), "host", ""},
      // Two seconds past the allowance: the clock may tick once during the test.
      {"issued 32 s ahead", changed([&](auto& e) { e.issued = now + 32; }, true), "host",
       "Invalid address proof"},
      {"issued 31 s ago", changed([&](auto& e) { e.issued = now - 31; }, true), "host",
       "Invalid address proof"},
      {"nonce of 63", changed([](auto& e) { e.nonce.pop_back(); }, true), "host",
       "Invalid address proof"},
      {"nonce of 65", changed([](auto& e) { e.nonce += "a"; }, true), "host",
       "Invalid address proof"},
      {"nonce in capitals", changed([](auto& e) { e.nonce = std::string(64, 'A'); }, true), "host",
       "Invalid address proof"},
      {"host envelope checked as a device's", [&] { return host("poll", "{}"); }, "device",
       "Invalid address proof"},
      {"device envelope checked as the home's", [&] { return device("request", "{}"); }, "host",
       "Invalid address proof"},
      {"signature of 161 characters",
       changed([](auto& e) { e.signature = std::string(161, 'a'); }, false), "host",
       "Invalid signature"},
      {"signature of odd length", changed([](auto& e) { e.signature.pop_back(); }, false), "host",
       "Invalid signature"},
      {"signature in capitals",
       changed([](auto& e) { e.signature = core::ascii_upper(e.signature); }, false), "host",
       "Invalid signature"},
      {"body re-spaced after signing", changed([](auto& e) { e.body = "{ }"; }, false), "host",
       "Signature rejected"},
      {"op changed after signing", changed([](auto& e) { e.op = "probe"; }, false), "host",
       "Signature rejected"},
      {"device claim without a key",
       [&] {
         // direct::issue takes a device and its key as a pair, so a device claim with a null key
         // is written by hand. The issued grant supplies the certificate.
         direct::Grant grant = direct::issue(*home_, std::nullopt);
         grant.payload = R"({"v":1,"route":")" + fingerprint_ + R"(","role":"device","device":")" +
                         kDevice + R"(","device_key":null,"issued":)" + std::to_string(now) +
                         R"(,"expires":)" + std::to_string(now + 100) + "}";
         // The home signs the new payload, so the grant's signature holds and the refusal falls on
         // the missing key.
         grant.signature = direct::sign(home_key_, grant.payload);
         auto envelope = direct::draft(grant, "request", kDevice, "{}");
         direct::seal(envelope, device_key_);
         return envelope;
       },
       "device", "Invalid device grant"},
      {"P-384 device key", [&] { return device("request", "{}", kP384Key); }, "device",
       "Invalid proof key"},
      {"RSA device key", [&] { return device("request", "{}", kRsaKey); }, "device",
       "The proof key is not an EC key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.make(), c.role), c.refusal);
  }
}

TEST_F(Envelopes, BodyLimitsFollowTheOp) {
  struct Case {
    const char* op;
    std::size_t size;
    bool passes;
  };
  // Each limit is tested at its last accepted size and one byte above. connect-offer and
  // ice-request may carry 24000 bytes; browser-connect-offer keeps the 2048 of poll despite its
  // similar name.
  const Case cases[] = {
      {"poll", 2048, true},
      {"poll", 2049, false},
      {"connect-offer", 24000, true},
      {"connect-offer", 24001, false},
      {"ice-request", 24000, true},
      {"ice-request", 24001, false},
      {"browser-connect-offer", 2048, true},
      {"browser-connect-offer", 2049, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.size));
    // The two quotes count towards the size: 2048 gives 2046 letters x, and the body stays a valid
    // JSON string.
    const std::string body = "\"" + std::string(c.size - 2, 'x') + "\"";
    EXPECT_EQ(check(host(c.op, body), "host"), c.passes ? "" : "Invalid address proof");
  }
}

}  // namespace
