/*
 * Builds the process-wide sign-in state and keeps its pending ceremonies in memory. create() sets
 * the origin and the relying party together or leaves both unset. insert() then stores a ceremony
 * under the digest of a fresh token, and take() looks that digest up again, once, under the same
 * lock.
 */
#include "auth/auth.hpp"

#include <stdexcept>

#include <boost/url/parse.hpp>

#include "auth/enroll.hpp"
#include "core/crypto.hpp"
#include "core/secrets.hpp"

namespace auth {
namespace {

constexpr std::size_t kCeremonyLimit = 128;

}  // namespace

Clock::time_point Ceremony::expires() const {
  return std::visit([](const auto& value) { return value.expires; }, step);
}

Security Security::create(std::optional<std::string> public_origin, std::string owner_id) {
  Security security;
  if (public_origin) {
    // The stored origin may come from an old config.json: check it again, and keep
    // its normal form, which the boundaries compare byte for byte.
    security.origin_ = validate_origin(*public_origin);
    const auto url = boost::urls::parse_absolute_uri(*security.origin_);
    if (!url) throw std::invalid_argument(url.error().message());
    auto remote = std::make_shared<RelyingParty>();
    // The relying party id is the bare host; a port such as :8443 stays in the origin only.
    remote->party = {std::string(url->encoded_host()), *security.origin_,
                     "Tamorix private library"};
    security.webauthn_ = std::move(remote);
  }
  security.owner_id_ = std::move(owner_id);
  return security;
}

std::string owner_handle(const Security& security) {
  std::string digits;
  for (char c : security.owner_id()) {
    // A UUID of 36 characters loses its 4 hyphens, and the 32 hex digits left give 16 bytes.
    if (c != '-') digits.push_back(c);
  }
  const auto handle = core::crypto::from_hex(digits);
  if (!handle || handle->size() != 16) throw std::runtime_error("The owner id is not a UUID.");
  return *handle;
}

std::string Security::insert(Ceremony ceremony) {
  const auto now = Clock::now();
  auto ceremonies = stores_->ceremonies.lock();
  std::erase_if(*ceremonies, [now](const auto& entry) { return entry.second.expires() <= now; });
  // Purge, cap and insert share one hold of the lock. A full store refuses newcomers instead of
  // evicting, so started sign-ins keep their place.
  if (ceremonies->size() >= kCeremonyLimit) {
    throw core::ApiError("Too many pending sign-ins. Try again shortly.", 429);
  }
  std::string token = core::random();
  (*ceremonies)[core::digest(token)] = std::move(ceremony);
  return token;
}

Ceremony Security::take(std::string_view token) {
  const auto now = Clock::now();
  std::optional<Ceremony> found;
  {
    auto ceremonies = stores_->ceremonies.lock();
    auto entry = ceremonies->find(core::digest(token));
    if (entry != ceremonies->end()) {
      // An expired entry is erased too, so it is gone whichever way the check below turns out.
      found = std::move(entry->second);
      ceremonies->erase(entry);
    }
  }
  if (!found || found->expires() <= now) {
    throw core::bad("This sign-in challenge expired or was already used.");
  }
  return std::move(*found);
}

}  // namespace auth
