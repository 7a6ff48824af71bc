/*
 * Runs both WebAuthn ceremonies, registration and sign-in, and keeps nothing between calls. A
 * begin function makes a challenge and returns the browser options beside a serialised state; the
 * caller holds that text and hands it to the matching finish function, which checks the browser's
 * answer against it. Both finish functions share credential_of, check_client_data and
 * parse_authenticator_data, and a signature, where there is one, covers signed_bytes. A refused
 * check throws Failure through fail(). Registration yields a Record, a later sign-in reads it back
 * from its state, and update() folds the sign-in's Result into it.
 */
#include "auth/webauthn.hpp"

#include <optional>

#include "core/cbor.hpp"
#include "core/crypto.hpp"
#include "core/secrets.hpp"

namespace auth::webauthn {
namespace {

namespace crypto = core::crypto;
using core::cbor::Value;

constexpr int kTimeoutMilliseconds = 300000;
constexpr std::int64_t kEs256 = -7;
constexpr std::int64_t kRs256 = -257;

// Caps on what an authenticator may send, far above what real ones do.
constexpr std::size_t kClientDataLimit = 8192;
constexpr std::size_t kAttestationLimit = 32768;
constexpr std::size_t kAuthenticatorDataLimit = 8192;
constexpr std::size_t kSignatureLimit = 1024;
constexpr std::size_t kCredentialIdLimit = 1023;

// Bits of the flag byte at offset 32 of the authenticator data. A registration byte of 0x45, for
// example, is 0x40 + 0x04 + 0x01: attested data present, user verified, user present.
constexpr unsigned kUserPresent = 0x01;
constexpr unsigned kUserVerified = 0x04;
constexpr unsigned kBackupEligible = 0x08;
constexpr unsigned kBackupState = 0x10;
constexpr unsigned kAttestedData = 0x40;
constexpr unsigned kExtensionData = 0x80;

// Control does not come back, so code after a guard may rely on what the guard checked. The
// handlers in passkeys.cpp catch Failure and answer with a fixed text, so the reason does not
// reach the browser there.
[[noreturn]] void fail(const char* reason) {
  throw Failure(reason);
}

std::string challenge() {
  return *crypto::from_hex(core::random());
}

// Returns a reference into object, so the parsed JSON must outlive what the caller does with it;
// the same goes for text_member.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) fail("not an object");
  const auto found = object.find(key);
  if (found == object.end()) fail("missing member");
  return *found;
}

const std::string& text_member(const nlohmann::json& object, const char* key) {
  const auto& value = member(object, key);
  if (!value.is_string()) fail("member is not a string");
  return value.get_ref<const std::string&>();
}

std::string binary_member(const nlohmann::json& object, const char* key, std::size_t limit) {
  const std::string& text = text_member(object, key);
  // Unpadded base64url needs 4 characters for 3 bytes, rounded up, so the text can be measured
  // before it is decoded. A limit of 1024 allows (4096 + 2) / 3 = 1366 characters.
  if (text.size() > (limit * 4 + 2) / 3) fail("binary member too long");
  auto bytes = crypto::from_base64url(text);
  if (!bytes) fail("binary member is not base64url");
  return std::move(*bytes);
}

// The common head of both responses: a public-key credential and its raw id.
std::string credential_of(const nlohmann::json& response) {
  if (text_member(response, "type") != "public-key") fail("not a public-key credential");
  std::string raw_id = binary_member(response, "rawId", kCredentialIdLimit);
  if (raw_id.empty()) fail("empty credential id");
  if (text_member(response, "id") != crypto::base64url(raw_id)) fail("id differs from rawId");
  return raw_id;
}

// clientDataJSON: its type, the ceremony's challenge and our origin.
void check_client_data(const RelyingParty& party, std::string_view text, std::string_view type,
                       std::string_view expected_challenge) {
  const auto data = nlohmann::json::parse(text, nullptr, false);
  if (data.is_discarded() || !data.is_object()) fail("clientDataJSON is not a JSON object");
  if (text_member(data, "type") != type) fail("clientDataJSON type");
  if (text_member(data, "challenge") != expected_challenge) fail("challenge of another ceremony");
  if (text_member(data, "origin") != party.origin) fail("origin differs");
  if (const auto cross = data.find("crossOrigin"); cross != data.end() && *cross == true) {
    fail("cross-origin ceremony");
  }
}

struct AttestedCredential {
  std::string id;
  crypto::Key key;
  std::int64_t algorithm = 0;
};

// The original bytes are kept whole because the signature covers them exactly. The credential
// stays empty unless the attested-data flag is set, so callers must test it before use.
struct AuthenticatorData {
  std::string bytes;
  unsigned flags = 0;
  std::uint32_t counter = 0;
  std::optional<AttestedCredential> credential;
};

// A COSE_Key: EC2 on P-256 with ES256, or RSA (2048 bits or more) with RS256.
AttestedCredential cose_key(const Value& key) {
  if (key.kind != Value::Kind::map) fail("COSE key is not a map");
  const Value* type = key.find(1);
  const Value* algorithm = key.find(3);
  if (type == nullptr || algorithm == nullptr || !algorithm->integer()) fail("COSE key fields");
  AttestedCredential credential;
  credential.algorithm = *algorithm->integer();
  auto bytes_at = [&key](std::int64_t label) -> const std::string& {
    const Value* value = key.find(label);
    if (value == nullptr || value->kind != Value::Kind::bytes) fail("COSE key coordinate");
    return value->bytes;
  };
  // The meaning of a label depends on the key type: -1 is the curve for EC2 but the modulus for
  // RSA, and -2 is x for EC2 but the exponent for RSA. The type and algorithm must therefore be
  // settled before these labels are read.
  if (type->integer() == 2 && credential.algorithm == kEs256) {
    const Value* curve = key.find(-1);
    if (curve == nullptr || curve->integer() != 1) fail("COSE key curve is not P-256");
    auto made = crypto::p256_from_coordinates(bytes_at(-2), bytes_at(-3));
    if (!made) fail("COSE key point is not on P-256");
    credential.key = *made;
  } else if (type->integer() == 3 && credential.algorithm == kRs256) {
    auto made = crypto::rsa_from_components(bytes_at(-1), bytes_at(-2));
    if (!made || crypto::rsa_bits(*made) < 2048) fail("COSE RSA key");
    credential.key = *made;
  } else {
    fail("COSE key type or algorithm");
  }
  return credential;
}

AuthenticatorData parse_authenticator_data(const RelyingParty& party, std::string bytes) {
  // The fixed head is 32 bytes of rpIdHash, 1 flag byte and a 4 byte counter, 37 in all, so the
  // reads below stay in range.
  if (bytes.size() < 37) fail("authenticator data too short");
  AuthenticatorData data;
  data.flags = static_cast<unsigned char>(bytes[32]);
  // The counter is big-endian: bytes 00 00 01 02 give 258. The cast keeps a byte such as 0x80 from
  // being sign-extended into the higher bits.
  for (int i = 33; i < 37; ++i) {
    data.counter = (data.counter << 8) | static_cast<unsigned char>(bytes[i]);
  }
  if (bytes.compare(0, 32, core::sha256(party.id)) != 0) fail("rpIdHash of another host");
  if ((data.flags & kUserPresent) == 0) fail("user not present");
  if ((data.flags & kBackupState) != 0 && (data.flags & kBackupEligible) == 0) {
    fail("backup state without eligibility");
  }
  std::size_t position = 37;
  const std::string_view view(bytes);
  if ((data.flags & kAttestedData) != 0) {
    // The AAGUID of 16 bytes and a length of 2 must fit, which makes 55 bytes the least size here.
    if (view.size() < position + 18) fail("attested credential data too short");
    position += 16;  // AAGUID
    const std::size_t length = (static_cast<unsigned char>(view[position]) << 8) |
                               static_cast<unsigned char>(view[position + 1]);
    position += 2;
    // By now position is at most view.size(), so the subtraction cannot wrap below zero.
    if (length == 0 || length > kCredentialIdLimit || view.size() - position < length) {
      fail("credential id length");
    }
    const std::string id(view.substr(position, length));
    position += length;
    // The data does not state how long the key is, so the parser reports how many bytes it took,
    // and the extensions start right after them.
    auto key = core::cbor::parse_prefix(view.substr(position), {.depth = 2, .items = 32});
    if (!key) fail("COSE key is not well-formed CBOR");
    position += key->second;
    data.credential = cose_key(key->first);
    data.credential->id = id;
  }
  if ((data.flags & kExtensionData) != 0) {
    auto extensions = core::cbor::parse_prefix(view.substr(position), {.depth = 4, .items = 64});
    if (!extensions || extensions->first.kind != Value::Kind::map) fail("extension data");
    position += extensions->second;
  }
  // Each byte must belong to a part that a flag announced; with neither optional flag set, the
  // size must be exactly 37.
  if (position != view.size()) fail("trailing bytes after authenticator data");
  // view points into bytes, so the move waits until view has had its last use.
  data.bytes = std::move(bytes);
  return data;
}

// The signed bytes of both ceremonies: authenticator data, then SHA-256 of clientDataJSON.
std::string signed_bytes(const std::string& authenticator_data, std::string_view client_data) {
  return authenticator_data + core::sha256(client_data);
}

// The caller has already checked that format is text and that data.credential is set; both are
// used here without a test.
std::string attestation_kind(const Value& format, const Value& statement,
                             const AuthenticatorData& data, std::string_view client_data) {
  if (statement.kind != Value::Kind::map) fail("attStmt is not a map");
  if (format.bytes == "none") {
    if (statement.map_size() != 0) fail("none attestation with a statement");
    return "none";
  }
  if (format.bytes != "packed") fail("attestation format");
  const Value* algorithm = statement.find("alg");
  const Value* signature = statement.find("sig");
  if (algorithm == nullptr || signature == nullptr || signature->kind != Value::Kind::bytes ||
      algorithm->integer() != data.credential->algorithm) {
    fail("packed statement fields");
  }
  // Without x5c the credential's own key must have signed, which is kind self; with x5c the first
  // certificate's key takes its place and the kind is basic.
  crypto::Key key = data.credential->key;
  std::string kind = "self";
  if (const Value* chain = statement.find("x5c")) {
    // Attestation "none" was asked for, so a certificate is not trusted, only used
    // to check that the statement is whole.
    if (chain->kind != Value::Kind::array || chain->items.empty() ||
        chain->items[0].kind != Value::Kind::bytes) {
      fail("x5c");
    }
    auto certificate = crypto::certificate_from_der(chain->items[0].bytes);
    if (!certificate) fail("x5c certificate");
    key = crypto::certificate_key(*certificate);
    kind = "basic";
  }
  if (!crypto::verify_sha256(key, signed_bytes(data.bytes, client_data), signature->bytes)) {
    fail("attestation signature");
  }
  return kind;
}

}  // namespace

// Decodes the id from the shape that finish_registration writes; a record of another shape throws
// Failure.
std::string credential_id(const Record& record) {
  if (!record.is_object()) fail("not a passkey record");
  const auto cred = record.find("cred");
  if (cred == record.end() || !cred->is_object()) fail("not a passkey record");
  const auto id = cred->find("cred_id");
  if (id == cred->end() || !id->is_string()) fail("passkey record without an id");
  auto bytes = crypto::from_base64url(id->get_ref<const std::string&>());
  if (!bytes) fail("passkey record id");
  return *bytes;
}

Begun begin_registration(const RelyingParty& party, std::string_view user_handle,
                         const std::vector<std::string>& excluded_ids) {
  const std::string nonce = crypto::base64url(challenge());
  nlohmann::ordered_json excluded = nlohmann::ordered_json::array();
  nlohmann::json state_excluded = nlohmann::json::array();
  // The ids go to the browser as a request and also into the state, so finish_registration can
  // enforce the exclusion itself.
  for (const auto& id : excluded_ids) {
    excluded.push_back({{"type", "public-key"}, {"id", crypto::base64url(id)}});
    state_excluded.push_back(crypto::base64url(id));
  }
  nlohmann::ordered_json options;
  auto& key = options["publicKey"];
  key["rp"] = {{"name", party.name}, {"id", party.id}};
  key["user"] = {{"id", crypto::base64url(user_handle)},
                 {"name", "vorlin-owner"},
                 {"displayName", "Tamorix owner"}};
  key["challenge"] = nonce;
  // The outer braces make a JSON array, since their elements are objects and not pairs that start
  // with a string. ES256 comes first as the preferred algorithm.
  key["pubKeyCredParams"] = {{{"type", "public-key"}, {"alg", kEs256}},
                             {{"type", "public-key"}, {"alg", kRs256}}};
  key["timeout"] = kTimeoutMilliseconds;
  key["excludeCredentials"] = std::move(excluded);
  key["authenticatorSelection"] = {{"residentKey", "discouraged"},
                                   {"requireResidentKey", false},
                                   {"userVerification", "required"}};
  key["attestation"] = "none";
  key["extensions"] = {{"credentialProtectionPolicy", "userVerificationRequired"},
                       {"enforceCredentialProtectionPolicy", false},
                       {"uvm", true},
                       {"credProps", true}};
  const nlohmann::json state = {{"challenge", nonce}, {"excluded", std::move(state_excluded)}};
  return {std::move(options), state.dump()};
}

Record finish_registration(const RelyingParty& party, const nlohmann::json& response,
                           std::string_view state_text) {
  const auto state = nlohmann::json::parse(state_text);
  const std::string raw_id = credential_of(response);
  const auto& body = member(response, "response");
  const std::string client_data = binary_member(body, "clientDataJSON", kClientDataLimit);
  check_client_data(party, client_data, "webauthn.create",
                    state.at("challenge").get<std::string>());

  const std::string object_bytes = binary_member(body, "attestationObject", kAttestationLimit);
  const auto object = core::cbor::parse(object_bytes, {.depth = 4, .items = 64});
  if (!object || object->kind != Value::Kind::map) fail("attestation object is not a CBOR map");
  const Value* format = object->find("fmt");
  const Value* statement = object->find("attStmt");
  const Value* authenticator = object->find("authData");
  if (format == nullptr || format->kind != Value::Kind::text || statement == nullptr ||
      authenticator == nullptr || authenticator->kind != Value::Kind::bytes ||
      authenticator->bytes.size() > kAuthenticatorDataLimit) {
    fail("attestation object fields");
  }
  const AuthenticatorData data = parse_authenticator_data(party, authenticator->bytes);
  if (!data.credential) fail("no attested credential");
  if ((data.flags & kUserVerified) == 0) fail("user not verified at registration");
  // rawId comes beside the authenticator data, not from inside it, so the two must name the same
  // credential before a record is built.
  if (data.credential->id != raw_id) fail("credential id differs from rawId");
  for (const auto& excluded : state.at("excluded")) {
    if (excluded.get<std::string>() == crypto::base64url(raw_id)) fail("excluded credential");
  }
  const std::string attestation = attestation_kind(*format, *statement, data, client_data);

  // Transports are optional extras, so a bad one is dropped, not refused: an entry that is no
  // string or is longer than 32 characters is left out. Without an array the value stays null.
  nlohmann::ordered_json transports = nullptr;
  if (const auto found = body.find("transports"); found != body.end() && found->is_array()) {
    transports = nlohmann::ordered_json::array();
    for (const auto& transport : *found) {
      if (transport.is_string() && transport.get_ref<const std::string&>().size() <= 32) {
        transports.push_back(transport.get<std::string>());
      }
    }
  }
  Record record;
  // credential_id, finish_authentication and update read keys of this object back by name, so
  // renaming one of those here breaks the reading side.
  auto& cred = record["cred"];
  cred["cred_id"] = crypto::base64url(raw_id);
  cred["cred"] = {{"alg", data.credential->algorithm},
                  {"public_key", crypto::base64url(crypto::public_key_der(data.credential->key))}};
  cred["counter"] = data.counter;
  cred["transports"] = std::move(transports);
  cred["user_verified"] = true;
  cred["backup_eligible"] = (data.flags & kBackupEligible) != 0;
  cred["backup_state"] = (data.flags & kBackupState) != 0;
  cred["registration_policy"] = "required";
  cred["extensions"] = nlohmann::ordered_json::object();
  cred["attestation"] = {{"kind", attestation}};
  cred["attestation_format"] = format->bytes;
  return record;
}

Begun begin_authentication(const RelyingParty& party, std::string_view user_handle,
                           const std::vector<Record>& records) {
  const std::string nonce = crypto::base64url(challenge());
  nlohmann::ordered_json allowed = nlohmann::ordered_json::array();
  nlohmann::ordered_json credentials = nlohmann::ordered_json::array();
  // The state carries whole records, public key and counter included, so finish_authentication
  // needs no access to the store. One malformed record makes credential_id throw and stops the
  // whole start.
  for (const auto& record : records) {
    allowed.push_back({{"type", "public-key"}, {"id", crypto::base64url(credential_id(record))}});
    credentials.push_back(record);
  }
  nlohmann::ordered_json options;
  auto& key = options["publicKey"];
  key["challenge"] = nonce;
  key["timeout"] = kTimeoutMilliseconds;
  key["rpId"] = party.id;
  key["allowCredentials"] = std::move(allowed);
  key["userVerification"] = "required";
  const nlohmann::ordered_json state = {{"challenge", nonce},
                                        {"user", crypto::base64url(user_handle)},
                                        {"credentials", std::move(credentials)}};
  return {std::move(options), state.dump()};
}

Result finish_authentication(const RelyingParty& party, const nlohmann::json& response,
                             std::string_view state_text) {
  // Parsed as ordered_json so that stored can point straight at a Record inside state, which must
  // live until the end of the function.
  const auto state = nlohmann::ordered_json::parse(state_text);
  const std::string raw_id = credential_of(response);
  const Record* stored = nullptr;
  for (const auto& record : state.at("credentials")) {
    if (credential_id(record) == raw_id) stored = &record;
  }
  if (stored == nullptr) fail("not an allowed credential");

  const auto& body = member(response, "response");
  const std::string client_data = binary_member(body, "clientDataJSON", kClientDataLimit);
  check_client_data(party, client_data, "webauthn.get", state.at("challenge").get<std::string>());
  const AuthenticatorData data = parse_authenticator_data(
      party, binary_member(body, "authenticatorData", kAuthenticatorDataLimit));
  const std::string signature = binary_member(body, "signature", kSignatureLimit);
  // userHandle is optional: missing or null passes. When present, it is compared in base64url form
  // with the user saved at the start.
  if (const auto handle = body.find("userHandle"); handle != body.end() && !handle->is_null()) {
    if (!handle->is_string() ||
        handle->get_ref<const std::string&>() != state.at("user").get<std::string>()) {
      fail("user handle of another user");
    }
  }

  const auto& cred = stored->at("cred");
  const auto der = crypto::from_base64url(cred.at("cred").at("public_key").get<std::string>());
  const auto key = der ? crypto::stored_public_key(*der) : std::nullopt;
  if (!key) fail("stored public key");
  // The flags and the counter are part of the signed bytes, so the counter is judged only once the
  // signature holds.
  if (!crypto::verify_sha256(*key, signed_bytes(data.bytes, client_data), signature)) {
    fail("assertion signature");
  }
  // A counter that does not grow, where either side has one, points to a cloned
  // authenticator.
  const auto stored_counter = cred.at("counter").get<std::uint32_t>();
  // Both at 0 passes, for an authenticator that keeps no counter. With 5 stored, 6 passes while 5
  // and 0 fail; with 0 stored, 1 passes.
  if ((data.counter != 0 || stored_counter != 0) && data.counter <= stored_counter) {
    fail("signature counter went backwards");
  }
  return {raw_id, (data.flags & kUserVerified) != 0, data.counter,
          (data.flags & kBackupState) != 0};
}

// Changes record in place and tells whether anything differed, so a caller can skip a needless
// write.
bool update(Record& record, const Result& result) {
  if (credential_id(record) != result.credential_id) fail("result of another credential");
  auto& cred = record["cred"];
  bool changed = false;
  auto set = [&cred, &changed](const char* key, const nlohmann::ordered_json& value) {
    if (cred[key] != value) {
      cred[key] = value;
      changed = true;
    }
  };
  // The counter only rises and user_verified only turns true, so an older result applied late
  // cannot lower either. The backup state can go both ways, but only for a passkey registered as
  // backup eligible.
  if (result.counter > cred.at("counter").get<std::uint32_t>()) set("counter", result.counter);
  if (cred.at("backup_eligible") == true) set("backup_state", result.backup_state);
  if (result.user_verified) set("user_verified", true);
  return changed;
}

}  // namespace auth::webauthn
