#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "lan/lan.hpp"

struct App;

namespace core::crypto {
class Key;
}

// Remote-access signalling: signatures, grants and the home identity that makes
// them, which account enrollment already uses. Remote access itself is not built
// yet: its routes (access, settings, relay allowance, diagnostics) answer 501.
namespace direct {

// A refusal of a signature, grant or identity check, with its message.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One signed signalling message; `session` is a UUID text when present.
struct Envelope {
  std::string op;
  std::optional<std::string> session;
  std::uint64_t issued = 0;
  std::string nonce;
  std::string body;
  std::string signature;
};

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

// The nine-line text that an envelope's signature covers.
std::string canonical(std::string_view fingerprint, std::string_view role,
                      const std::optional<std::string>& device, const Envelope& envelope);
// Lowercase hex of the DER ECDSA signature over SHA-256 of the text.
std::string sign(const core::crypto::Key& key, std::string_view text);
// Throws Error "Invalid signature" or "Signature rejected".
void verify(const core::crypto::Key& key, std::string_view text, std::string_view signature);
// The home TLS identity for the public origin's host; throws Error or lan::Error.
lan::Identity identity(App& app);

// A host grant (no device) for 300 s, or a device grant for 90 days. Blocking.
Grant issue(App& app, std::optional<std::pair<std::string, std::string>> device);
// The claim of a grant that the home with `fingerprint` issued and that holds now.
Claim verify_grant(const Grant& grant, std::string_view fingerprint);
// {"origin", "grant": {"certificate", "payload", "signature"}}, compact.
std::string to_json(const Access& access);

// The two client modes of the executable: the native remote client and the ICE
// probe. Writes the closing JSON lines on standard output; returns the exit status.
int client_main(bool probe);

namespace allowance {
// The monthly relay allowance; nothing while remote access is not built.
std::optional<nlohmann::json> snapshot(App& app);
}  // namespace allowance

}  // namespace direct
