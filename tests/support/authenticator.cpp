/*
 * Plays a WebAuthn authenticator in software: it turns a ceremony's options into the JSON a
 * browser would hand back, using a P-256 key made at construction. create() and get() both build
 * the client data and the authenticator data first; a signature, where one is made, covers the
 * second joined to the SHA-256 of the first. Overrides of those two parts go in before signing, so
 * an altered field still sits under a matching signature. The signature counter lives in the
 * object and carries over between calls.
 */
#include "support/authenticator.hpp"

#include "core/secrets.hpp"

namespace test {
namespace cbor {

// The top three bits hold the major type, the low five the argument itself or a code from 24 to 27
// saying that it follows in 1, 2, 4 or 8 big-endian bytes. The shortest form is chosen: head(2,
// 32) gives 58 20 and head(2, 300) gives 59 01 2c.
std::string head(unsigned major, std::uint64_t argument) {
  std::string out;
  const auto initial = static_cast<char>(major << 5);
  if (argument < 24) {
    out.push_back(static_cast<char>(initial | static_cast<char>(argument)));
    return out;
  }
  int width = argument <= 0xff ? 1 : argument <= 0xffff ? 2 : argument <= 0xffffffff ? 4 : 8;
  const int code = width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27;
  out.push_back(static_cast<char>(initial | code));
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(argument >> (8 * i)));
  return out;
}

// CBOR stores a negative n as -1 - n under major type 1, so -7 becomes head(1, 6), the single byte
// 26.
std::string integer(std::int64_t value) {
  return value >= 0 ? head(0, static_cast<std::uint64_t>(value))
                    : head(1, static_cast<std::uint64_t>(-1 - value));
}

std::string bytes(std::string_view value) {
  return head(2, value.size()) + std::string(value);
}
std::string text(std::string_view value) {
  return head(3, value.size()) + std::string(value);
}
std::string map(std::size_t pairs) {
  return head(5, pairs);
}

}  // namespace cbor

Authenticator::Authenticator(std::string origin, std::string rp_id)
    : origin_(std::move(origin)),
      rp_id_(std::move(rp_id)),
      key_(core::crypto::generate_p256()),
      credential_id_(*core::crypto::from_hex(core::random())) {}

std::string Authenticator::cose_key() const {
  // The uncompressed point ends the DER SubjectPublicKeyInfo of a P-256 key.
  const std::string der = core::crypto::public_key_der(key_);
  // These are x and y, 32 bytes each; the 04 that marks an uncompressed point sits just before
  // them and is left out.
  const std::string point = der.substr(der.size() - 64);
  return cbor::map(5) + cbor::integer(1) + cbor::integer(2) + cbor::integer(3) + cbor::integer(-7) +
         cbor::integer(-1) + cbor::integer(1) + cbor::integer(-2) +
         cbor::bytes(point.substr(0, 32)) + cbor::integer(-3) + cbor::bytes(point.substr(32));
}

std::string Authenticator::authenticator_data(const Answer& answer, bool attested) {
  std::string data = core::sha256(answer.rp_id.value_or(rp_id_));
  data.push_back(static_cast<char>(answer.flags | (attested ? kAttestedData : 0)));
  const std::uint32_t counter = answer.counter.value_or(counter_ + 1);
  // Keeping the maximum stops a low override from pulling later answers back: after 5, an explicit
  // 2 is sent as 2 and the next default is 6.
  counter_ = std::max(counter_, counter);
  for (int i = 3; i >= 0; --i) data.push_back(static_cast<char>(counter >> (8 * i)));
  if (attested) {
    data.append(16, '\0');  // AAGUID
    data.push_back(static_cast<char>(credential_id_.size() >> 8));
    data.push_back(static_cast<char>(credential_id_.size() & 0xff));
    data.append(credential_id_);
    data.append(answer.cose_key.value_or(cose_key()));
  }
  return data + answer.trailing;
}

std::string Authenticator::client_data(const Answer& answer, std::string_view type,
                                       const nlohmann::json& options) const {
  if (answer.client_data) return *answer.client_data;
  nlohmann::ordered_json data;
  data["type"] = answer.type.value_or(std::string(type));
  // value_or evaluates its fallback even when a challenge is given, so the options must hold
  // publicKey.challenge or at() throws. Only a raw client_data avoids that lookup.
  data["challenge"] =
      answer.challenge.value_or(options.at("publicKey").at("challenge").get<std::string>());
  data["origin"] = answer.origin.value_or(origin_);
  data["crossOrigin"] = false;
  return data.dump();
}

nlohmann::json Authenticator::create(const nlohmann::json& options, const Answer& answer) {
  const std::string client = client_data(answer, "webauthn.create", options);
  const std::string data = authenticator_data(answer, true);
  // A format other than "packed" keeps this empty statement, whatever its name.
  std::string statement = cbor::map(0);
  if (answer.format == "packed") {
    const std::string signature = core::crypto::sign_sha256(key_, data + core::sha256(client));
    statement = cbor::map(2) + cbor::text("alg") + cbor::integer(-7) + cbor::text("sig") +
                cbor::bytes(signature);
  }
  const std::string object = answer.attestation_object.value_or(
      cbor::map(3) + cbor::text("fmt") + cbor::text(answer.format) + cbor::text("attStmt") +
      statement + cbor::text("authData") + cbor::bytes(data));
  const std::string id = core::crypto::base64url(credential_id_);
  return {{"id", id},
          {"rawId", id},
          {"type", "public-key"},
          {"response",
           {{"clientDataJSON", core::crypto::base64url(client)},
            {"attestationObject", core::crypto::base64url(object)},
            {"transports", {"internal"}}}},
          {"clientExtensionResults", nlohmann::json::object()}};
}

nlohmann::json Authenticator::get(const nlohmann::json& options, const Answer& answer) {
  const std::string client = client_data(answer, "webauthn.get", options);
  const std::string data = authenticator_data(answer, false);
  // The data already ends with answer.trailing, so the signature covers those extra bytes too.
  const std::string signature = core::crypto::sign_sha256(key_, data + core::sha256(client));
  const std::string id = core::crypto::base64url(credential_id_);
  return {{"id", id},
          {"rawId", id},
          {"type", "public-key"},
          {"response",
           {{"clientDataJSON", core::crypto::base64url(client)},
            {"authenticatorData", core::crypto::base64url(data)},
            {"signature", core::crypto::base64url(signature)},
            {"userHandle", nullptr}}},
          {"clientExtensionResults", nlohmann::json::object()}};
}

}  // namespace test
