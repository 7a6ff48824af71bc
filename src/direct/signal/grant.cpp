// Grants: the home's signed statement of a role, and the access of a computer.
#include <ctime>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/crypto.hpp"
#include "core/secrets.hpp"
#include "direct/direct.hpp"
#include "direct/signal/checked.hpp"
#include "direct/signal/record.hpp"
#include "lan/lan.hpp"

namespace direct {
namespace {

namespace crypto = core::crypto;

// Five minutes, in seconds. issue grants exactly this long, and check_grant refuses a host grant
// that claims more.
constexpr std::uint64_t kHostLifetime = 300;
// 90 days of 86400 seconds.
constexpr std::uint64_t kDeviceLifetime = 7776000;
// Tolerates an issuer whose clock runs ahead; the expiry gets no such allowance.
constexpr std::uint64_t kClockAllowance = 30;
// Counts hexadecimal characters, so 8192 allows a certificate of 4096 bytes.
constexpr std::size_t kCertificateTextLimit = 8192;
constexpr std::size_t kPayloadLimit = 2048;

// The result becomes the grant's payload and is signed as it stands. The check verifies that same
// text and never writes the claim out again, so key order and spacing cannot cause a mismatch.
std::string claim_text(const Claim& claim) {
  nlohmann::ordered_json json;
  json["v"] = claim.v;
  json["route"] = claim.route;
  json["role"] = claim.role;
  json["device"] = claim.device ? nlohmann::ordered_json(*claim.device) : nullptr;
  json["device_key"] = claim.device_key ? nlohmann::ordered_json(*claim.device_key) : nullptr;
  json["issued"] = claim.issued;
  json["expires"] = claim.expires;
  return json.dump();
}

constexpr std::string_view kClaimKeys[] = {"v",          "route",  "role",   "device",
                                           "device_key", "issued", "expires"};
constexpr std::string_view kGrantKeys[] = {"certificate", "payload", "signature"};
constexpr std::string_view kAccessKeys[] = {"origin", "grant"};

// The grants that passed the checks lately, newest last. Their identity is the
// SHA-256 of all three texts, each preceded by its length.
class CheckedGrants {
 public:
  static constexpr std::size_t kKept = 64;

  // The lengths keep the borders between the texts: "ab" and "c" give "2:ab1:c", while "a" and
  // "bc" give "1:a2:bc". Joined without them, both would be "abc" and share one identity.
  static std::string identity(const Grant& grant) {
    std::string all;
    all.reserve(grant.certificate.size() + grant.payload.size() + grant.signature.size() + 32);
    for (const std::string* part : {&grant.certificate, &grant.payload, &grant.signature}) {
      all.append(std::to_string(part->size())).append(":").append(*part);
    }
    return crypto::sha256(all);
  }

  // The returned pointer keeps the grant alive even if another thread drops the entry right
  // afterwards.
  std::shared_ptr<const signal::CheckedGrant> find(const std::string& identity) {
    std::lock_guard lock(mutex_);
    for (const auto& [kept, checked] : entries_) {
      if (kept == identity) return checked;
    }
    return nullptr;
  }

  // Drops the oldest entry first, so no more than 64 are held; a lookup does not make an entry
  // newer. Two threads that miss together may both store the same grant, and find then answers
  // with the earlier one.
  void keep(std::string identity, std::shared_ptr<const signal::CheckedGrant> checked) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kKept) entries_.pop_front();
    entries_.emplace_back(std::move(identity), std::move(checked));
  }

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::string, std::shared_ptr<const signal::CheckedGrant>>> entries_;
};

// One store for the whole process, created on first use; the language makes that first creation
// thread-safe.
CheckedGrants& checked_grants() {
  static CheckedGrants grants;
  return grants;
}

// Steps 2 to 7 of the grant check for a grant not seen before.
std::shared_ptr<const signal::CheckedGrant> check_afresh(const Grant& grant,
                                                         std::string_view fingerprint) {
  const auto der = crypto::from_hex(grant.certificate);
  if (!der) throw Error("Invalid hexadecimal certificate");
  auto certificate = crypto::certificate_from_der(*der);
  if (!certificate) throw Error("Invalid certificate");
  auto checked = std::make_shared<signal::CheckedGrant>();
  checked->fingerprint = core::digest(crypto::certificate_der(*certificate));
  // This comparison ties the grant to the expected home: the key is taken from the certificate
  // only once its digest matches.
  if (checked->fingerprint != fingerprint) throw Error("Library identity mismatch");
  if (!crypto::valid_at(*certificate, static_cast<std::time_t>(now()))) {
    throw Error("Library identity expired");
  }
  checked->home_key = crypto::certificate_key(*certificate);
  if (!crypto::is_ec(checked->home_key)) throw Error("The home key is not an EC key");
  if (!crypto::is_named_p256(checked->home_key)) throw Error("Invalid home key");
  // The payload is parsed only after its signature has been verified with the home's key.
  verify(checked->home_key, grant.payload, grant.signature);
  checked->claim = read_claim(grant.payload);
  // Moved last, because the digest, the validity check and the key all read the certificate before
  // this.
  checked->certificate = std::move(*certificate);
  return checked;
}

}  // namespace

// A failing clock gives -1, which becomes 0 here instead of a huge unsigned number.
std::uint64_t now() {
  const std::time_t seconds = std::time(nullptr);
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Reads the form only; check_grant judges the version, role and times.
Claim read_claim(std::string_view payload) {
  const nlohmann::json value = signal::parse(payload);
  const signal::Record record(value, kClaimKeys, "struct Claim");
  Claim claim;
  // The bound belongs to the cast: unbounded, 257 would narrow to 1 and look like the supported
  // version.
  claim.v = static_cast<std::uint8_t>(record.unsigned_integer("v", 255));
  claim.route = record.text("route");
  claim.role = record.text("role");
  claim.device = record.optional_text("device");
  claim.device_key = record.optional_text("device_key");
  claim.issued = record.unsigned_integer("issued");
  claim.expires = record.unsigned_integer("expires");
  return claim;
}

Grant read_grant(const nlohmann::json& value) {
  const signal::Record record(value, kGrantKeys, "struct Grant");
  return Grant{record.text("certificate"), record.text("payload"), record.text("signature")};
}

Access read_access(const nlohmann::json& value) {
  const signal::Record record(value, kAccessKeys, "struct Access");
  return Access{record.text("origin"), read_grant(record.required("grant"))};
}

// Shared by the writers of envelopes and accesses, so a grant has the same key order in both.
nlohmann::ordered_json to_record(const Grant& grant) {
  nlohmann::ordered_json json;
  json["certificate"] = grant.certificate;
  json["payload"] = grant.payload;
  json["signature"] = grant.signature;
  return json;
}

// Without a device this makes a short-lived host grant, otherwise a device grant from the pair of
// device ID and hexadecimal key. The ID is not checked here, but check_grant later refuses one
// that is not a UUID.
Grant issue(App& app, std::optional<std::pair<std::string, std::string>> device) {
  const lan::Identity home = identity(app);
  const crypto::Certificate certificate = crypto::certificate_from_pem(home.certificate);
  const std::string der = crypto::certificate_der(certificate);
  Claim claim;
  claim.v = 1;
  // The digest of the home's own certificate, which check_grant compares with the expected
  // fingerprint.
  claim.route = core::digest(der);
  claim.role = device ? "device" : "host";
  if (device) {
    claim.device = device->first;
    claim.device_key = device->second;
  }
  claim.issued = now();
  claim.expires = claim.issued + (device ? kDeviceLifetime : kHostLifetime);
  Grant grant;
  grant.payload = claim_text(claim);
  grant.certificate = core::hex(der);
  grant.signature = sign(crypto::private_key_from_pem(home.key), grant.payload);
  return grant;
}

namespace signal {

// The certificate and signature checks are answered from the store when possible; the claim's
// checks below run on every call. A stored grant is therefore still refused once it has expired.
std::shared_ptr<const CheckedGrant> check_grant(const Grant& grant, std::string_view fingerprint) {
  if (grant.certificate.size() > kCertificateTextLimit || grant.payload.size() > kPayloadLimit) {
    throw Error("Grant exceeds limit");
  }
  std::string identity = CheckedGrants::identity(grant);
  std::shared_ptr<const CheckedGrant> checked = checked_grants().find(identity);
  if (checked) {
    // Only the checks that depend on the expected home and the time run again.
    if (checked->fingerprint != fingerprint) throw Error("Library identity mismatch");
    if (!crypto::valid_at(checked->certificate, static_cast<std::time_t>(now()))) {
      throw Error("Library identity expired");
    }
  } else {
    checked = check_afresh(grant, fingerprint);
    // Reached only if check_afresh did not throw, so failed grants do not take up space in the
    // store.
    checked_grants().keep(std::move(identity), checked);
  }
  const Claim& claim = checked->claim;
  const std::uint64_t current = now();
  const std::uint64_t longest = claim.role == "host" ? kHostLifetime : kDeviceLifetime;
  // The order matters: expires is known to be after issued before the two are subtracted, so the
  // unsigned difference cannot wrap. A host grant issued at 1000 may expire at 1300 but not at
  // 1301.
  if (claim.v != 1 || claim.route != fingerprint ||
      (claim.role != "host" && claim.role != "device") ||
      claim.issued > current + kClockAllowance || claim.expires <= claim.issued ||
      claim.expires <= now() || claim.expires - claim.issued > longest) {
    throw Error("Invalid grant lifetime");
  }
  if (claim.role == "host" && (claim.device || claim.device_key)) throw Error("Invalid host grant");
  // verify_envelope reads the device key without testing for it and relies on this check.
  if (claim.role == "device" &&
      (!claim.device || !normalize_uuid(*claim.device) || !claim.device_key)) {
    throw Error("Invalid device grant");
  }
  return checked;
}

}  // namespace signal

Claim verify_grant(const Grant& grant, std::string_view fingerprint) {
  return signal::check_grant(grant, fingerprint)->claim;
}

std::string to_json(const Access& access) {
  nlohmann::ordered_json json;
  json["origin"] = access.origin;
  json["grant"] = to_record(access.grant);
  return json.dump();
}

}  // namespace direct
