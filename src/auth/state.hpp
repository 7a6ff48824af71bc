#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/guarded.hpp"

namespace auth {

using Clock = std::chrono::steady_clock;

// One login session, keyed in App::sessions by the SHA-256 hex of its token.
struct Session {
  std::optional<std::string> device;  // none for a library-password login
  Clock::time_point expires;
  Clock::time_point last_seen;
  Clock::time_point created;  // only used to choose the session to evict

  // Neither expired nor idle for 1800 s or more at `now`.
  bool alive(Clock::time_point now) const;
};

// One in-memory sign-in challenge, stored under the digest of a one-use token.
struct Ceremony {
  struct Native {  // a paired computer's signature sign-in
    std::string device;
    std::string nonce;
    Clock::time_point expires;
  };
  struct Register {  // passkey registration; `state` is the WebAuthn state, serialised
    std::string label;
    std::string state;
    Clock::time_point expires;
  };
  struct Authenticate {  // passkey sign-in; `state` as above
    std::string state;
    Clock::time_point expires;
  };
  std::variant<Native, Register, Authenticate> step;

  Clock::time_point expires() const;
};

// The WebAuthn relying party; defined by the passkey calls.
struct RelyingParty;

// The sign-in state held for the life of the process: the public origin captured
// at start-up, the owner handle and the in-memory stores of short-lived secrets.
class Security {
 public:
  // Throws std::invalid_argument with the user-facing text for an unusable origin.
  static Security create(std::optional<std::string> public_origin, std::string owner_id);

  // "https://host" plus ":port" when the port is not 443; none when local-only.
  const std::optional<std::string>& origin() const { return origin_; }
  const std::string& owner_id() const { return owner_id_; }
  const std::shared_ptr<const RelyingParty>& webauthn() const { return webauthn_; }

  // Stores a ceremony and returns its fresh token; 429 at 128 live ceremonies.
  std::string insert(Ceremony ceremony);
  // Removes and returns the ceremony of the token; 400 when unknown, used or expired.
  Ceremony take(std::string_view token);

  // Enrollment codes: digest of the code to its expiry.
  core::Guarded<std::map<std::string, Clock::time_point>>& codes() { return stores_->codes; }

 private:
  struct Stores {
    core::Guarded<std::map<std::string, Ceremony>> ceremonies;
    core::Guarded<std::map<std::string, Clock::time_point>> codes;
  };

  std::shared_ptr<const RelyingParty> webauthn_;
  std::optional<std::string> origin_;
  std::string owner_id_;
  std::unique_ptr<Stores> stores_ = std::make_unique<Stores>();
};

}  // namespace auth
