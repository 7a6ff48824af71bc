// Envelopes: one signed signalling message, its record form and its check.
#include "app/config.hpp"
#include "core/crypto.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "direct/signal/checked.hpp"
#include "direct/signal/record.hpp"
#include "direct/signal/signal.hpp"

namespace direct {
namespace {

namespace crypto = core::crypto;

// The same seven names that to_json writes, in the same order. A new field has to be added here,
// in read_envelope and in to_json together.
constexpr std::string_view kEnvelopeKeys[] = {"grant", "op",   "session",  "issued",
                                              "nonce", "body", "signature"};
// Seconds, applied in both directions.
constexpr std::uint64_t kClockAllowance = 30;
constexpr std::size_t kBodyLimit = 2048;
// The ops that carry session descriptions and candidate lists.
constexpr std::size_t kDescriptionBodyLimit = 24000;

std::size_t body_limit(std::string_view op) {
  // "browser-connect-…" does not begin with "connect-" and keeps the small limit.
  if (op.starts_with("ice-") || op.starts_with("connect-")) return kDescriptionBodyLimit;
  return kBodyLimit;
}

// Turns the hexadecimal text of a claim into a key, with separate errors for bad hexadecimal and
// for bytes that are no key. The curve is checked by the caller.
crypto::Key device_key(const std::string& key_text) {
  const auto der = crypto::from_hex(key_text);
  if (!der) throw Error("Invalid hexadecimal device key");
  // A computer's key comes again with every envelope it signs: parsed keys are kept.
  auto key = crypto::stored_public_key(*der);
  if (!key) throw Error("Invalid device key");
  return std::move(*key);
}

}  // namespace

// Checks the form only; time, role and signature are left to verify_envelope.
Envelope read_envelope(const nlohmann::json& value) {
  const signal::Record record(value, kEnvelopeKeys, "struct Envelope");
  Envelope envelope;
  envelope.grant = read_grant(record.required("grant"));
  envelope.op = record.text("op");
  if (const auto session = record.optional_text("session")) {
    // The normalised form is kept, not the sender's spelling, so later steps work with the form
    // normalize_uuid gives.
    envelope.session = normalize_uuid(*session);
    if (!envelope.session) throw Error("invalid value: " + *session + ", expected a UUID");
  }
  envelope.issued = record.unsigned_integer("issued");
  envelope.nonce = record.text("nonce");
  envelope.body = record.text("body");
  envelope.signature = record.text("signature");
  return envelope;
}

// The ordered JSON type keeps the keys in the order of insertion, where the plain one would sort
// them. An absent session is written as null, not left out.
std::string to_json(const Envelope& envelope) {
  nlohmann::ordered_json json;
  json["grant"] = to_record(envelope.grant);
  json["op"] = envelope.op;
  json["session"] = envelope.session ? nlohmann::ordered_json(*envelope.session) : nullptr;
  json["issued"] = envelope.issued;
  json["nonce"] = envelope.nonce;
  json["body"] = envelope.body;
  json["signature"] = envelope.signature;
  return json.dump();
}

// Leaves the signature empty. The time and a new nonce are set here because the signature must be
// made after both; each message needs its own draft.
Envelope draft(Grant grant, std::string op, std::optional<std::string> session, std::string body) {
  Envelope envelope;
  envelope.grant = std::move(grant);
  envelope.op = std::move(op);
  envelope.session = std::move(session);
  envelope.issued = now();
  envelope.nonce = core::random();
  envelope.body = std::move(body);
  return envelope;
}

// Route, role and device come from the sender's own grant. verify_envelope rebuilds the text from
// the fingerprint and role it expects, so a mismatch in either makes the signature fail.
std::string signing_text(const Envelope& envelope) {
  const Claim own = read_claim(envelope.grant.payload);
  return canonical(own.route, own.role, own.device, envelope);
}

// Has to be the last step: changing a field that canonical covers afterwards makes the signature
// invalid.
void seal(Envelope& envelope, const core::crypto::Key& key) {
  envelope.signature = sign(key, signing_text(envelope));
}

// Runs the inexpensive checks of role, time, nonce and size before the envelope's signature check.
// The claim is returned by value because the checked grant may be shared with other callers.
Claim verify_envelope(const Envelope& envelope, std::string_view fingerprint,
                      std::string_view role) {
  const auto checked = signal::check_grant(envelope.grant, fingerprint);
  const Claim& claim = checked->claim;
  if (claim.role != role) throw Error("Invalid address proof");
  const std::uint64_t current = now();
  // The smaller value is taken from the larger, as an unsigned difference would wrap round. Issued
  // at 1000 and checked at 1030 is 30 apart and passes; checked at 1031 it is refused.
  const std::uint64_t apart =
      current > envelope.issued ? current - envelope.issued : envelope.issued - current;
  if (apart > kClockAllowance) throw Error("Invalid address proof");
  if (envelope.nonce.size() != 64 || !core::lowercase_hex(envelope.nonce)) {
    throw Error("Invalid address proof");
  }
  if (envelope.body.size() > body_limit(envelope.op)) throw Error("Invalid address proof");
  // verify_grant refuses a device grant without a key, so one is present here.
  // The home signs with the key of the grant's certificate.
  const crypto::Key key = role == "host" ? checked->home_key : device_key(*claim.device_key);
  if (!crypto::is_ec(key)) throw Error("The proof key is not an EC key");
  if (!crypto::is_named_p256(key)) throw Error("Invalid proof key");
  // check_grant has already matched the claim's route to this fingerprint, and the role was
  // compared above, so these are also the signer's own values.
  verify(key, canonical(fingerprint, role, claim.device, envelope), envelope.signature);
  return claim;
}

}  // namespace direct
