// Grants: the home's signed statement of a role, and the access of a computer.
#include <ctime>
#include <set>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/crypto.hpp"
#include "core/secrets.hpp"
#include "direct/direct.hpp"
#include "lan/lan.hpp"

namespace direct {
namespace {

namespace crypto = core::crypto;

// In seconds, like the claim's times: five minutes for a host, 90 days (90 × 86400) for a device.
// Both issue and verify_grant use these spans, so shortening one also refuses grants already
// issued with the longer span.
constexpr std::uint64_t kHostLifetime = 300;
constexpr std::uint64_t kDeviceLifetime = 7776000;
// Applies only to an issue time ahead of this clock; expiry gets no allowance.
constexpr std::uint64_t kClockAllowance = 30;
// Counts hexadecimal characters, two per byte, so the DER certificate may have at most 4096 bytes.
constexpr std::size_t kCertificateTextLimit = 8192;
constexpr std::size_t kPayloadLimit = 2048;

// A failed clock reads -1, which the cast alone would turn into an enormous time; it counts as 0
// instead.
std::uint64_t now_seconds() {
  const std::time_t now = std::time(nullptr);
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Parses a signalling record: an object whose keys are all known and none
// repeated, or the positional array of its values in key order. Answers the
// values by key (absent keys are missing from the map).
std::map<std::string, nlohmann::json> read_record(const std::string& text,
                                                  const std::vector<std::string>& keys,
                                                  const char* record) {
  // One set of keys per open object, innermost last, so the same key may appear in an outer and a
  // nested object but not twice in one.
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> duplicate;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) seen.emplace_back();
    if (event == Event::object_end) seen.pop_back();
    if (event == Event::key && !seen.back().insert(parsed.get<std::string>()).second &&
        !duplicate) {
      duplicate = parsed.get<std::string>();
    }
    return true;
  };
  // The parser by itself accepts a repeated key and keeps one value, so the callback has to notice
  // it. The error waits until parsing ends, which means malformed text is reported as such first.
  const auto json = nlohmann::json::parse(text, callback);
  if (duplicate) throw Error("duplicate field `" + *duplicate + "`");
  std::map<std::string, nlohmann::json> values;
  if (json.is_array()) {
    if (json.size() > keys.size()) throw Error(std::string("invalid length, expected ") + record);
    // A shorter array leaves its last keys out of the map, and required() then names the first one
    // missing.
    for (std::size_t i = 0; i < json.size(); ++i) values[keys[i]] = json[i];
    return values;
  }
  if (!json.is_object()) throw Error(std::string("invalid type, expected ") + record);
  for (const auto& [key, value] : json.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      throw Error("unknown field `" + key + "`");
    }
    values[key] = value;
  }
  return values;
}

const nlohmann::json& required(const std::map<std::string, nlohmann::json>& values,
                               const std::string& key) {
  const auto found = values.find(key);
  if (found == values.end()) throw Error("missing field `" + key + "`");
  return found->second;
}

std::string text_of(const nlohmann::json& value, const std::string& key) {
  if (!value.is_string()) throw Error("invalid type for `" + key + "`, expected a string");
  return value.get<std::string>();
}

// Negative numbers and fractions are refused, even 1.0, because the parser stores only plain
// non-negative integers as unsigned.
std::uint64_t unsigned_of(const nlohmann::json& value, const std::string& key) {
  if (!value.is_number_unsigned()) throw Error("invalid value for `" + key + "`");
  return value.get<std::uint64_t>();
}

// Absent and null mean the same here, which lets a host claim carry the nulls that claim_text
// writes.
std::optional<std::string> optional_text(const std::map<std::string, nlohmann::json>& values,
                                         const std::string& key) {
  const auto found = values.find(key);
  if (found == values.end() || found->second.is_null()) return std::nullopt;
  return text_of(found->second, key);
}

Claim read_claim(const std::string& payload) {
  // The order of this list is also the meaning of each position in the array form, so reordering
  // it changes how arrays are read.
  const auto values = read_record(
      payload, {"v", "route", "role", "device", "device_key", "issued", "expires"}, "struct Claim");
  Claim claim;
  const std::uint64_t version = unsigned_of(required(values, "v"), "v");
  // Checked before narrowing to eight bits: 257 would otherwise become 1 and pass as the supported
  // version.
  if (version > 255) throw Error("invalid value for `v`");
  claim.v = static_cast<std::uint8_t>(version);
  claim.route = text_of(required(values, "route"), "route");
  claim.role = text_of(required(values, "role"), "role");
  claim.device = optional_text(values, "device");
  claim.device_key = optional_text(values, "device_key");
  claim.issued = unsigned_of(required(values, "issued"), "issued");
  claim.expires = unsigned_of(required(values, "expires"), "expires");
  return claim;
}

// Keeps the fields in insertion order, the same order read_claim uses for positions.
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

}  // namespace

// Uses one reading of the home identity for both the certificate and the signing key, so the two
// belong together. With a device pair (id, then key) it makes a device grant, without one a host
// grant.
Grant issue(App& app, std::optional<std::pair<std::string, std::string>> device) {
  const lan::Identity home = identity(app);
  const crypto::Certificate certificate = crypto::certificate_from_pem(home.certificate);
  const std::string der = crypto::certificate_der(certificate);
  Claim claim;
  claim.v = 1;
  claim.route = core::digest(der);
  claim.role = device ? "device" : "host";
  if (device) {
    claim.device = device->first;
    claim.device_key = device->second;
  }
  claim.issued = now_seconds();
  claim.expires = claim.issued + (device ? kDeviceLifetime : kHostLifetime);
  Grant grant;
  // The signature covers these exact characters, so the payload travels as text and is never
  // rebuilt from the claim.
  grant.payload = claim_text(claim);
  grant.certificate = core::hex(der);
  grant.signature = sign(crypto::private_key_from_pem(home.key), grant.payload);
  return grant;
}

// Ties the grant to the expected home in steps: the certificate must hash to the fingerprint, its
// key must verify the payload, and only then is the payload parsed.
Claim verify_grant(const Grant& grant, std::string_view fingerprint) {
  if (grant.certificate.size() > kCertificateTextLimit || grant.payload.size() > kPayloadLimit) {
    throw Error("Grant exceeds limit");
  }
  const auto der = crypto::from_hex(grant.certificate);
  if (!der) throw Error("Invalid hexadecimal certificate");
  const auto certificate = crypto::certificate_from_der(*der);
  if (!certificate) throw Error("Invalid certificate");
  // The certificate arrives inside the grant, so its key counts for nothing until this digest
  // matches the caller's fingerprint.
  if (core::digest(crypto::certificate_der(*certificate)) != fingerprint) {
    throw Error("Library identity mismatch");
  }
  if (!crypto::valid_at(*certificate, static_cast<std::time_t>(now_seconds()))) {
    throw Error("Library identity expired");
  }
  const crypto::Key key = crypto::certificate_key(*certificate);
  if (!crypto::is_named_p256(key)) throw Error("Invalid home key");
  verify(key, grant.payload, grant.signature);
  const Claim claim = read_claim(grant.payload);
  const std::uint64_t now = now_seconds();
  // An unknown role gets the device limit here, but the role test below refuses it.
  const std::uint64_t longest = claim.role == "host" ? kHostLifetime : kDeviceLifetime;
  // The order matters: expiry must be later than issue before the two are subtracted, or the
  // unsigned difference would wrap. With now at 1000, an issue time of 1030 passes and 1031 fails,
  // while an expiry of exactly 1000 has already ended.
  if (claim.v != 1 || claim.route != fingerprint ||
      (claim.role != "host" && claim.role != "device") || claim.issued > now + kClockAllowance ||
      claim.expires <= claim.issued || claim.expires <= now_seconds() ||
      claim.expires - claim.issued > longest) {
    throw Error("Invalid grant lifetime");
  }
  if (claim.role == "host" && (claim.device || claim.device_key)) throw Error("Invalid host grant");
  // The id only has to normalize as a UUID; the claim returned keeps it as it was written.
  if (claim.role == "device" &&
      (!claim.device || !normalize_uuid(*claim.device) || !claim.device_key)) {
    throw Error("Invalid device grant");
  }
  return claim;
}

// The payload goes in as a JSON string, not a nested object, so parsing gives back the very text
// that was signed.
std::string to_json(const Access& access) {
  nlohmann::ordered_json grant;
  grant["certificate"] = access.grant.certificate;
  grant["payload"] = access.grant.payload;
  grant["signature"] = access.grant.signature;
  nlohmann::ordered_json json;
  json["origin"] = access.origin;
  json["grant"] = std::move(grant);
  return json.dump();
}

}  // namespace direct
