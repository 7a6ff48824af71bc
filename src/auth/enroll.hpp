#pragma once
// What the passkey, computer-key and pairing calls share inside access control.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/state.hpp"
#include "auth/webauthn.hpp"
#include "core/guarded.hpp"

struct App;

namespace core::db {
class Connection;
}

namespace auth {

class Security;

// One pairing request awaiting the owner's approval at home.
struct Pending {
  enum class State { waiting, approved, declined };
  std::string id;  // a random UUID; it becomes the device id
  std::string label;
  std::optional<std::string> passkey;     // a passkey request: the record as JSON
  std::optional<std::string> public_key;  // a computer request: the key as sent
  std::string confirmation;               // six digits
  Clock::time_point expires;
  std::optional<Clock::time_point> last_poll;
  std::uint8_t attempts = 0;  // wrong confirmation codes so far
  State state = State::waiting;
};

// What `Security::webauthn` holds while a public origin is configured: the
// WebAuthn relying party of that origin and the pairing requests, keyed by the
// digest of their poll tokens. A request is only ever queued by spending an
// enrollment code, and codes are only made while the relying party exists, so
// the requests live beside it; the request map is the one part that changes.
struct RelyingParty {
  webauthn::RelyingParty party;
  mutable core::Guarded<std::map<std::string, Pending>> pending;
};

// The WebAuthn user handle: the 16 bytes of the owner UUID. Throws the internal
// error when the configured owner id is not a UUID.
std::string owner_handle(const Security& security);

inline constexpr std::string_view kNoRelyingParty =
    "Set your public HTTPS address on the home Mac before enrolling passkeys.";

// Spends an enrollment code: removes it and answers whether it was live.
bool consume_code(Security& security, std::string_view code);

// Queues a pairing request for a new passkey (its record as JSON) or computer
// (its key as sent); answers {"confirmation", "expires_in", "pending",
// "poll_token", "request"}. 400 at 16 unexpired requests.
nlohmann::json queue_enrollment(App& app, std::string label, std::optional<std::string> passkey,
                                std::optional<std::string> public_key);

// A device name trimmed of surrounding Unicode white space, when it then holds 1
// to `limit` Unicode scalar values; nothing otherwise. `text` is valid UTF-8.
std::optional<std::string> trimmed_label(std::string_view text, std::size_t limit);

}  // namespace auth
