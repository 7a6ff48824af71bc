#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

struct App;

namespace core::crypto {
class Key;
}

// Signed signalling: signatures, grants, envelopes and their readers and writers.
namespace direct {

// A refusal of a signature, grant, envelope or record, with its message.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The current UNIX time in whole seconds; 0 for a clock before 1970.
std::uint64_t now();

// The home's signed statement of a role: the certificate as hex DER, the claim
// text exactly as signed, and the hex DER signature over it.
struct Grant {
  std::string certificate;
  std::string payload;
  std::string signature;
};

struct Claim {
  std::uint8_t v = 1;
  std::string route;  // the home fingerprint
  std::string role;   // "host" or "device"
  std::optional<std::string> device;
  std::optional<std::string> device_key;
  std::uint64_t issued = 0;
  std::uint64_t expires = 0;
};

// An approved computer's access: the public origin and its device grant.
struct Access {
  std::string origin;
  Grant grant;
};

// One signed signalling message. `session` is kept in lowercase hyphenated form;
// `body` is the op's value as compact JSON text.
struct Envelope {
  Grant grant;
  std::string op;
  std::optional<std::string> session;
  std::uint64_t issued = 0;
  std::string nonce;
  std::string body;
  std::string signature;
};

// The readers of another party's records (direct::signal::Record rules).
Claim read_claim(std::string_view payload);
Grant read_grant(const nlohmann::json& value);
Access read_access(const nlohmann::json& value);
Envelope read_envelope(const nlohmann::json& value);

// The writers: compact, keys in declaration order.
nlohmann::ordered_json to_record(const Grant& grant);
std::string to_json(const Access& access);
std::string to_json(const Envelope& envelope);

// The nine-line text that an envelope's signature covers.
std::string canonical(std::string_view fingerprint, std::string_view role,
                      const std::optional<std::string>& device, const Envelope& envelope);
// Lowercase hex of the DER ECDSA signature over SHA-256 of the text.
std::string sign(const core::crypto::Key& key, std::string_view text);
// Throws Error "Invalid signature" or "Signature rejected".
void verify(const core::crypto::Key& key, std::string_view text, std::string_view signature);

// A host grant (no device) for 300 s, or a device grant for 90 days. Blocking.
Grant issue(App& app, std::optional<std::pair<std::string, std::string>> device);
// The claim of a grant that the home with `fingerprint` issued and that holds now.
Claim verify_grant(const Grant& grant, std::string_view fingerprint);

// A new unsigned envelope under the sender's grant: issued now, a fresh nonce.
Envelope draft(Grant grant, std::string op, std::optional<std::string> session, std::string body);
// The text the sender signs: the canonical text built from its own grant's claim.
std::string signing_text(const Envelope& envelope);
// Sets the signature with the sender's own key (the home's identity key).
void seal(Envelope& envelope, const core::crypto::Key& key);
// The claim of an envelope whose sender holds a valid grant for `fingerprint`
// in `role` and signed it within 30 s of now; throws Error otherwise.
Claim verify_envelope(const Envelope& envelope, std::string_view fingerprint,
                      std::string_view role);

}  // namespace direct
