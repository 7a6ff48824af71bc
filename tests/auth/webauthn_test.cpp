// The relying party's checks of what authenticators answer, as case tables.
#include "auth/webauthn.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/crypto.hpp"
#include "core/secrets.hpp"
#include "support/authenticator.hpp"

namespace {

using auth::webauthn::Failure;
using auth::webauthn::RelyingParty;
using test::Authenticator;
namespace cbor = test::cbor;

// The id is the host alone while the origin carries the port, so a wrong port breaks the origin
// check and leaves the rpIdHash right.
const RelyingParty kParty{"home.example", "https://home.example:8443", "Tamorix private library"};
// The user handle is raw bytes, not text, which is why the options carry it as base64url.
const std::string kOwner(16, '\x07');

// The value with its keys sorted, to compare it with a written-out object.
nlohmann::json sorted(const nlohmann::ordered_json& value) {
  return nlohmann::json::parse(value.dump());
}

// The change is applied before the authenticator builds its answer, so the parts that a case does
// not name stay honest. The name goes to SCOPED_TRACE, to tell which case failed.
struct Case {
  const char* name;
  std::function<void(Authenticator::Answer&)> change;
};

// A registered credential with its record, ready for assertions.
struct Registered {
  Authenticator authenticator{kParty.origin, kParty.id};
  auth::webauthn::Record record;

  // Runs one honest registration. If that is refused, the exception leaves the constructor and
  // fails the test that made the object.
  Registered() {
    auto begun = auth::webauthn::begin_registration(kParty, kOwner, {});
    record = auth::webauthn::finish_registration(kParty, authenticator.create(begun.options),
                                                 begun.state);
  }
};

TEST(WebAuthnOptions, CreationAndRequestOptionsCarryTheFixedMembers) {
  const auto begun = auth::webauthn::begin_registration(kParty, kOwner, {"\x01\x02"});
  const auto& key = begun.options.at("publicKey");
  EXPECT_EQ(sorted(key.at("rp")), nlohmann::json({{"name", kParty.name}, {"id", "home.example"}}));
  EXPECT_EQ(key.at("user").at("id"), core::crypto::base64url(kOwner));
  EXPECT_EQ(key.at("user").at("name"), "vorlin-owner");
  EXPECT_EQ(key.at("user").at("displayName"), "Tamorix owner");
  // In milliseconds, so five minutes; the request options below carry the same limit.
  EXPECT_EQ(key.at("timeout"), 300000);
  EXPECT_EQ(key.at("attestation"), "none");
  EXPECT_EQ(sorted(key.at("authenticatorSelection")),
            nlohmann::json({{"residentKey", "discouraged"},
                            {"requireResidentKey", false},
                            {"userVerification", "required"}}));
  EXPECT_EQ(sorted(key.at("extensions")),
            nlohmann::json({{"credentialProtectionPolicy", "userVerificationRequired"},
                            {"enforceCredentialProtectionPolicy", false},
                            {"uvm", true},
                            {"credProps", true}}));
  // The excluded id is the bytes 01 and 02. Their bits split into 000000, 010000 and 0010, the
  // last filled up to 001000, which base64url writes as A, Q and I.
  EXPECT_EQ(sorted(key.at("excludeCredentials")),
            nlohmann::json::parse(R"([{"type":"public-key","id":"AQI"}])"));
  // The length is measured after decoding; as base64url text the 32 bytes take 43 characters.
  EXPECT_EQ(core::crypto::from_base64url(key.at("challenge").get<std::string>())->size(), 32u);

  // Request options list the credentials that may answer, so they need the record of a finished
  // registration.
  Registered registered;
  const auto request =
      auth::webauthn::begin_authentication(kParty, kOwner, {registered.record}).options;
  EXPECT_EQ(request.at("publicKey").at("rpId"), "home.example");
  EXPECT_EQ(request.at("publicKey").at("timeout"), 300000);
  EXPECT_EQ(request.at("publicKey").at("userVerification"), "required");
  EXPECT_EQ(request.at("publicKey").at("allowCredentials")[0].at("id"),
            core::crypto::base64url(registered.authenticator.credential_id()));
}

TEST(WebAuthnRegistration, HonestAnswersRegister) {
  // The options ask for "none", yet a packed answer has to register as well, and the record keeps
  // the format that came.
  for (const std::string format : {"none", "packed"}) {
    SCOPED_TRACE(format);
    Authenticator authenticator(kParty.origin, kParty.id);
    auto begun = auth::webauthn::begin_registration(kParty, kOwner, {});
    Authenticator::Answer answer;
    answer.format = format;
    const auto record = auth::webauthn::finish_registration(
        kParty, authenticator.create(begun.options, answer), begun.state);
    EXPECT_EQ(auth::webauthn::credential_id(record), authenticator.credential_id());
    EXPECT_EQ(record.at("cred").at("attestation_format"), format);
    // The record reads back unchanged from its JSON text.
    EXPECT_EQ(auth::webauthn::Record::parse(record.dump()), record);
  }
}

TEST(WebAuthnRegistration, RefusesEveryBrokenAnswer) {
  Authenticator other(kParty.origin, kParty.id);
  // 32 bytes is the right length for a P-256 coordinate, so the key cases below are not refused
  // for a wrong length.
  const std::string point(32, '\x01');
  // The last four cases replace the whole attestation object. The byte 0x81 opens an array of one
  // element, so a thousand of them nest a thousand arrays around a zero, and the reader has to
  // refuse that without exhausting its stack.
  const std::vector<Case> cases = {
      {"type of a sign-in", [](auto& a) { a.type = "webauthn.get"; }},
      {"challenge of another ceremony", [](auto& a) { a.challenge = "AAAA"; }},
      {"origin with another port", [](auto& a) { a.origin = "https://home.example:8444"; }},
      {"origin of another host", [](auto& a) { a.origin = "https://evil.example:8443"; }},
      {"rpIdHash of another host", [](auto& a) { a.rp_id = "evil.example"; }},
      {"clientDataJSON that is not JSON", [](auto& a) { a.client_data = "not json {"; }},
      {"clientDataJSON that is an array", [](auto& a) { a.client_data = "[]"; }},
      {"user not present", [](auto& a) { a.flags = Authenticator::kUserVerified; }},
      {"user not verified", [](auto& a) { a.flags = Authenticator::kUserPresent; }},
      {"trailing bytes after the key", [](auto& a) { a.trailing = "x"; }},
      {"unknown attestation format", [](auto& a) { a.format = "fido-u2f"; }},
      {"COSE key on the wrong curve",
       [&](auto& a) {
         // Five pairs of label and value: key type 2, algorithm -7, curve 2 where P-256 would be
         // 1, then x and y. Apart from the curve it has the form of an accepted key.
         a.cose_key = cbor::map(5) + cbor::integer(1) + cbor::integer(2) + cbor::integer(3) +
                      cbor::integer(-7) + cbor::integer(-1) + cbor::integer(2) + cbor::integer(-2) +
                      cbor::bytes(point) + cbor::integer(-3) + cbor::bytes(point);
       }},
      {"COSE key without y",
       [&](auto& a) {
         // The map announces four pairs and holds four, so the CBOR is well formed and what is
         // missing is y, label -3.
         a.cose_key = cbor::map(4) + cbor::integer(1) + cbor::integer(2) + cbor::integer(3) +
                      cbor::integer(-7) + cbor::integer(-1) + cbor::integer(1) + cbor::integer(-2) +
                      cbor::bytes(point);
       }},
      {"COSE point not on the curve",
       [&](auto& a) {
         // Curve 1 and both coordinates are present this time, so the refusal has to come from
         // checking the point against the curve.
         a.cose_key = cbor::map(5) + cbor::integer(1) + cbor::integer(2) + cbor::integer(3) +
                      cbor::integer(-7) + cbor::integer(-1) + cbor::integer(1) + cbor::integer(-2) +
                      cbor::bytes(point) + cbor::integer(-3) + cbor::bytes(point);
       }},
      {"COSE key of an unknown algorithm",
       [](auto& a) {
         // Algorithm -8 takes the place of -7. The map announces two pairs and holds two, so the
         // encoding itself is well formed.
         a.cose_key = cbor::map(2) + cbor::integer(1) + cbor::integer(1) + cbor::integer(3) +
                      cbor::integer(-8);
       }},
      {"truncated attestation object",
       [](auto& a) { a.attestation_object = cbor::map(3) + cbor::text("fmt"); }},
      {"indefinite-length attestation object",
       [](auto& a) { a.attestation_object = std::string("\xbf\xff", 2); }},
      {"attestation object nested 1000 deep",
       [](auto& a) { a.attestation_object = std::string(1000, '\x81') + '\x00'; }},
      {"attestation object that is not a map",
       [](auto& a) { a.attestation_object = cbor::text("fmt"); }},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // A new authenticator and a new ceremony for each case, so that a refusal cannot be left over
    // from the case before.
    Authenticator authenticator(kParty.origin, kParty.id);
    auto begun = auth::webauthn::begin_registration(kParty, kOwner, {});
    Authenticator::Answer answer;
    test_case.change(answer);
    EXPECT_THROW(auth::webauthn::finish_registration(
                     kParty, authenticator.create(begun.options, answer), begun.state),
                 Failure);
  }
}

TEST(WebAuthnRegistration, RefusesAnExcludedCredentialAndMalformedResponses) {
  Authenticator authenticator(kParty.origin, kParty.id);
  // The credential id exists before the authenticator registers, so it can be excluded first. The
  // authenticator answers all the same, which leaves the refusal to finish_registration().
  auto begun = auth::webauthn::begin_registration(kParty, kOwner, {authenticator.credential_id()});
  EXPECT_THROW(
      auth::webauthn::finish_registration(kParty, authenticator.create(begun.options), begun.state),
      Failure);

  // Begun again without exclusions; with the earlier state the cases below would be refused for
  // the excluded credential, whatever they changed.
  begun = auth::webauthn::begin_registration(kParty, kOwner, {});
  const auto honest = authenticator.create(begun.options);
  // Unlike a Case, these change the finished JSON, after the authenticator has built it.
  const std::vector<std::pair<const char*, std::function<void(nlohmann::json&)>>> cases = {
      {"not an object", [](auto& r) { r = "text"; }},
      {"no response", [](auto& r) { r.erase("response"); }},
      {"type", [](auto& r) { r["type"] = "password"; }},
      {"rawId not base64url", [](auto& r) { r["rawId"] = "+/=="; }},
      {"id differs", [](auto& r) { r["id"] = "AAAA"; }},
      {"clientDataJSON not a string", [](auto& r) { r["response"]["clientDataJSON"] = 5; }},
      {"attestation object of 1 MB",
       [](auto& r) {
         // A CBOR byte string whose head announces 1,048,576 bytes and which really holds that
         // many, so it is not refused for being cut short.
         r["response"]["attestationObject"] =
             core::crypto::base64url(cbor::head(2, 1 << 20) + std::string(1 << 20, 'a'));
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // A copy, so that each case starts from the honest answer with its own change alone.
    auto response = honest;
    change(response);
    EXPECT_THROW(auth::webauthn::finish_registration(kParty, response, begun.state), Failure);
  }
}

TEST(WebAuthnAuthentication, HonestAssertionSignsInAndReportsVerification) {
  Registered registered;
  auto begun = auth::webauthn::begin_authentication(kParty, kOwner, {registered.record});
  const auto result = auth::webauthn::finish_authentication(
      kParty, registered.authenticator.get(begun.options), begun.state);
  EXPECT_EQ(result.credential_id, registered.authenticator.credential_id());
  EXPECT_TRUE(result.user_verified);
  // finish_authentication() is not given the record, so the new counter gets into it here. A
  // caller that leaves out update() would go on comparing with the old counter.
  EXPECT_TRUE(auth::webauthn::update(registered.record, result));
  EXPECT_EQ(registered.record.at("cred").at("counter"), result.counter);

  // Without UV the assertion still verifies; the caller refuses it by the flag.
  begun = auth::webauthn::begin_authentication(kParty, kOwner, {registered.record});
  Authenticator::Answer answer;
  answer.flags = Authenticator::kUserPresent;
  // Registration without user verification throws a Failure, while an assertion returns normally
  // with the flag false. A caller that does not read the flag would accept it.
  EXPECT_FALSE(auth::webauthn::finish_authentication(
                   kParty, registered.authenticator.get(begun.options, answer), begun.state)
                   .user_verified);
}

TEST(WebAuthnAuthentication, RefusesEveryBrokenAssertion) {
  // A missing user verification is not among these cases, because such an assertion verifies and
  // is reported by its flag. The origin without a port means port 443, so it differs from 8443.
  const std::vector<Case> cases = {
      {"type of a registration", [](auto& a) { a.type = "webauthn.create"; }},
      {"challenge of another ceremony", [](auto& a) { a.challenge = "AAAA"; }},
      {"origin with another port", [](auto& a) { a.origin = "https://home.example"; }},
      {"rpIdHash of another host", [](auto& a) { a.rp_id = "other.example"; }},
      {"clientDataJSON that is not JSON", [](auto& a) { a.client_data = "\x01"; }},
      {"user not present", [](auto& a) { a.flags = Authenticator::kUserVerified; }},
      {"signCount that goes backwards", [](auto& a) { a.counter = 0; }},
      {"trailing bytes", [](auto& a) { a.trailing = "zz"; }},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    Registered registered;
    // One honest sign-in first, so that the stored counter is above zero.
    auto begun = auth::webauthn::begin_authentication(kParty, kOwner, {registered.record});
    auth::webauthn::update(registered.record,
                           auth::webauthn::finish_authentication(
                               kParty, registered.authenticator.get(begun.options), begun.state));
    // Begun again after update(), because finish_authentication() sees the state and not the
    // record. With the state of the first ceremony, the counter from before the sign-in would be
    // compared.
    begun = auth::webauthn::begin_authentication(kParty, kOwner, {registered.record});
    Authenticator::Answer answer;
    test_case.change(answer);
    EXPECT_THROW(auth::webauthn::finish_authentication(
                     kParty, registered.authenticator.get(begun.options, answer), begun.state),
                 Failure);
  }
}

TEST(WebAuthnAuthentication, RefusesAnotherCredentialAndATamperedSignature) {
  Registered registered;
  // Registered with the same party, so its credential is sound in itself; it is refused because
  // this ceremony was begun for another one.
  Registered stranger;
  auto begun = auth::webauthn::begin_authentication(kParty, kOwner, {registered.record});
  EXPECT_THROW(auth::webauthn::finish_authentication(
                   kParty, stranger.authenticator.get(begun.options), begun.state),
               Failure);

  // Uses the same state as the refused attempt above: this layer does not use up a ceremony, and
  // the handlers see to it that each one is answered once.
  auto assertion = registered.authenticator.get(begun.options);
  auto signature =
      *core::crypto::from_base64url(assertion["response"]["signature"].get<std::string>());
  // Cuts three bytes off the decoded signature and encodes it again, so the text is still valid
  // base64url and the refusal falls to the signature check.
  signature.resize(signature.size() - 3);
  assertion["response"]["signature"] = core::crypto::base64url(signature);
  EXPECT_THROW(auth::webauthn::finish_authentication(kParty, assertion, begun.state), Failure);

  auth::webauthn::Result foreign;
  foreign.credential_id = stranger.authenticator.credential_id();
  // A result for another credential throws here and does not merely return false, so one passkey's
  // counter cannot end up in the record of another.
  EXPECT_THROW(auth::webauthn::update(registered.record, foreign), Failure);
}

}  // namespace
