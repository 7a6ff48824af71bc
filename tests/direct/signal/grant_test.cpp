// Signatures and grants made with the home identity.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/secrets.hpp"
#include "direct/direct.hpp"
#include "lan/lan.hpp"
#include "support/home.hpp"

namespace {

std::string error_of(const direct::Grant& grant, const std::string& fingerprint) {
  try {
    direct::verify_grant(grant, fingerprint);
    return "";
  } catch (const std::exception& error) {
    return error.what();
  }
}

// Digests the certificate in DER form, not its PEM text. Grants verify against this value only
// while lan::prepare returns the identity that direct::issue uses.
std::string fingerprint_of(App& app) {
  const auto identity = lan::prepare(app.state_dir, "t.local");
  return core::digest(
      core::crypto::certificate_der(core::crypto::certificate_from_pem(identity.certificate)));
}

TEST(Grants, IssuedGrantsVerifyAndTamperingIsRefused) {
  auth_test::Home home("https://t.local:19477");
  const std::string fingerprint = fingerprint_of(*home);
  const direct::Grant host = direct::issue(*home, std::nullopt);
  const direct::Claim claim = direct::verify_grant(host, fingerprint);
  EXPECT_EQ(claim.role, "host");
  EXPECT_EQ(claim.expires - claim.issued, 300u);
  EXPECT_NE(host.payload.find("\"device\":null,\"device_key\":null"), std::string::npos);

  // A device grant lives 7776000 seconds, which is 90 days of 86400. The key text ab passes below,
  // so verify_grant does not require a usable key; the envelope check does.
  const direct::Grant device = direct::issue(
      *home,
      std::make_pair(std::string("6f1b3c9e-2f4a-4c1e-9a53-0d7c2e1f5b8a"), std::string("ab")));
  EXPECT_EQ(direct::verify_grant(device, fingerprint).expires -
                direct::verify_grant(device, fingerprint).issued,
            7776000u);

  direct::Grant changed = host;
  // Flips the lowest bit of the character before the last, as 4 becomes 5. The length stays the
  // same, but the signature no longer fits.
  changed.payload[changed.payload.size() - 2] ^= 1;
  EXPECT_EQ(error_of(changed, fingerprint), "Signature rejected");
  changed = host;
  changed.signature[0] = 'A';
  EXPECT_EQ(error_of(changed, fingerprint), "Invalid signature");
  changed.signature = std::string(162, 'a');
  EXPECT_EQ(error_of(changed, fingerprint), "Invalid signature");
  EXPECT_EQ(error_of(host, std::string(64, '0')), "Library identity mismatch");
  changed = host;
  // The signature does not fit this payload either; the expected text shows that the size is
  // checked first.
  changed.payload = std::string(2049, ' ');
  EXPECT_EQ(error_of(changed, fingerprint), "Grant exceeds limit");

  // A well-signed claim that breaks the rules.
  const auto identity = lan::prepare(home->state_dir, "t.local");
  const auto key = core::crypto::private_key_from_pem(identity.key);
  // Signs the given text with the home's real key and keeps the issued certificate, so signature
  // and identity hold and the refusal comes from the claim's own content.
  const auto signed_claim = [&](const std::string& payload) {
    direct::Grant grant = host;
    grant.payload = payload;
    grant.signature = direct::sign(key, payload);
    return error_of(grant, fingerprint);
  };
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  // Writes a claim with the right route and leaves out the device keys unless extra adds them. The
  // extra text follows the role directly, so it must begin with a comma.
  const auto claim_text = [&](int v, const std::string& role, std::uint64_t issued,
                              std::uint64_t expires, const std::string& extra = "") {
    return "{\"v\":" + std::to_string(v) + ",\"route\":\"" + fingerprint + "\",\"role\":\"" + role +
           "\"" + extra + ",\"issued\":" + std::to_string(issued) +
           ",\"expires\":" + std::to_string(expires) + "}";
  };
  // The limit is inclusive: a lifetime of 300 seconds passes and 301 is refused. A v of 2 gives
  // the same refusal text.
  EXPECT_EQ(signed_claim(claim_text(1, "host", now, now + 300)), "");
  EXPECT_EQ(signed_claim(claim_text(1, "host", now, now + 301)), "Invalid grant lifetime");
  EXPECT_EQ(signed_claim(claim_text(2, "host", now, now + 300)), "Invalid grant lifetime");
  // Issued beyond the 30 s clock allowance, with room for the seconds the test
  // itself takes: the check reads the clock again.
  EXPECT_EQ(signed_claim(claim_text(1, "host", now + 40, now + 300)), "Invalid grant lifetime");
  EXPECT_EQ(signed_claim(claim_text(1, "host", now, now + 10, ",\"device\":\"x\"")),
            "Invalid host grant");
  // The key text ab passed above together with a full UUID, so here the short device id abc is the
  // cause.
  EXPECT_EQ(signed_claim(claim_text(1, "device", now, now + 10,
                                    ",\"device\":\"abc\",\"device_key\":\"ab\"")),
            "Invalid device grant");
  // These two fail in the strict reader of claims, so only the fact of a refusal is tested, not
  // its words.
  EXPECT_NE(signed_claim(claim_text(1, "host", now, now + 10, ",\"note\":1")), "");
  EXPECT_NE(signed_claim(claim_text(1, "host", now, now + 10, ",\"role\":\"host\"")), "");
}

TEST(Grants, ClaimsAndGrantsAreReadStrictly) {
  const std::string route(64, 'a');
  struct Case {
    const char* name;
    std::string payload;
    bool read;
  };
  // Reading checks the form alone: issue and expiry times of 1 and 2 are accepted here, though
  // verify_grant also judges the lifetime against the clock. The positional form lists the seven
  // values in the order of the written keys.
  const Case cases[] = {
      {"nulls written",
       R"({"v":1,"route":"r","role":"host","device":null,"device_key":null,"issued":1,"expires":2})",
       true},
      {"optional keys left out", R"({"v":1,"route":"r","role":"host","issued":1,"expires":2})",
       true},
      {"positional form", R"([1,"r","host",null,null,1,2])", true},
      {"v of 1.0", R"({"v":1.0,"route":"r","role":"host","issued":1,"expires":2})", false},
      {"v of 256", R"({"v":256,"route":"r","role":"host","issued":1,"expires":2})", false},
      {"negative issued", R"({"v":1,"route":"r","role":"host","issued":-1,"expires":2})", false},
      {"expires of 2^64",
       R"({"v":1,"route":"r","role":"host","issued":1,"expires":18446744073709551616})", false},
      {"repeated role",
       R"({"v":1,"route":"r","role":"host","role":"device","issued":1,"expires":2})", false},
      {"extra key", R"({"v":1,"route":"r","role":"host","note":1,"issued":1,"expires":2})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.read) {
      const direct::Claim claim = direct::read_claim(c.payload);
      EXPECT_EQ(claim.role, "host");
      EXPECT_FALSE(claim.device.has_value());
      EXPECT_EQ(claim.expires, 2u);
    } else {
      EXPECT_THROW(direct::read_claim(c.payload), direct::Error);
    }
  }
  const auto grant = nlohmann::json::parse(R"({"certificate":"c","payload":"p","signature":"s"})");
  EXPECT_EQ(direct::read_grant(grant).payload, "p");
  EXPECT_EQ(direct::read_grant(nlohmann::json::parse(R"(["c","p","s"])")).signature, "s");
  EXPECT_THROW(direct::read_grant(nlohmann::json::parse(R"({"certificate":"c","payload":"p"})")),
               direct::Error);
  const auto access = nlohmann::json::parse(R"({"origin":"o","grant":["c","p","s"]})");
  EXPECT_EQ(direct::read_access(access).grant.certificate, "c");
  EXPECT_THROW(direct::read_access(nlohmann::json::parse(R"({"origin":"o","grant":{},"x":1})")),
               direct::Error);
}

// Without an origin the refusal is a direct::Error; with an origin that is not a local name it is
// a lan::Error.
TEST(Grants, IdentityNeedsALocalOrigin) {
  auth_test::Home none;
  EXPECT_THROW(direct::identity(*none), direct::Error);
  auth_test::Home other("https://home.example");
  EXPECT_THROW(direct::identity(*other), lan::Error);
}

TEST(Grants, CanonicalTextHasNineLines) {
  direct::Envelope envelope{{}, "poll", std::nullopt, 17, "n", "{}", ""};
  // A hyphen stands for a missing device or session, so the number of lines stays fixed. The body
  // enters as its digest, so line breaks inside it cannot add lines.
  EXPECT_EQ(direct::canonical("fp", "host", std::nullopt, envelope),
            "tamorix-direct-signal-v1\nfp\nhost\n-\npoll\n-\n17\nn\n" + core::digest("{}"));
  // Capitals without hyphens come out in the lowercase hyphenated form, so the signed text does
  // not depend on how the session was spelled.
  envelope.session = "6F1B3C9E2F4A4C1E9A530D7C2E1F5B8A";
  EXPECT_NE(direct::canonical("fp", "device", "d", envelope)
                .find("\nd\npoll\n6f1b3c9e-2f4a-4c1e-9a53-0d7c2e1f5b8a\n"),
            std::string::npos);
}

}  // namespace
