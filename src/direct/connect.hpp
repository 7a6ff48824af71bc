#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

struct App;

namespace direct {
struct Envelope;
}

// What the WebRTC route's envelopes carry and the checks every party applies
// before trusting any of it. Refusals throw direct::Error with a fixed text, or
// pass a reader's or the database's error through.
namespace direct::connect {

// One STUN or TURN server; empty user name and credential when there are none.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  bool operator==(const IceServer&) const = default;
};

// The body of every op of the WebRTC route.
struct Message {
  std::string device;
  std::string challenge;  // 64 lowercase hex characters
  std::uint64_t expires = 0;
  std::optional<std::string> sdp;
  std::optional<std::vector<IceServer>> ice_servers;
};

// The provider's four URLs, the only servers a route may name: STUN, TURN over
// UDP on 3478 and on 443, and TURN over TLS on 443. The hosts come from
// VORLIN_STUN_HOST and VORLIN_TURN_HOST.
std::array<std::string, 4> provider_urls();
// The list both sides use without relay credentials: the provider's STUN URL alone.
std::vector<IceServer> default_servers();

// Compact JSON, keys in alphabetical order; absent fields are left out.
std::string to_json(const Message& message);
// The strict reader's rules; the reader's error passes through.
Message read_message(std::string_view text);
std::vector<IceServer> read_servers(const nlohmann::json& value);

// The description with every candidate line that is not a public UDP address
// of component 1 removed, in CR LF lines, checked by validate_sdp.
std::string public_sdp(std::string_view text);
// Exactly one encrypted data-channel section, one SHA-256 fingerprint and 1 to
// 16 public UDP candidates, in at most 16384 bytes.
void validate_sdp(std::string_view text);
// At most 3 servers of 1 to 4 provider URLs each.
void validate_servers(const std::vector<IceServer>& servers);

// The body of a verified envelope, for the device `expected`, within its 90 s.
Message message(const Envelope& envelope, std::string_view expected);

// Whether the device may still use remote access: switched on, not shutting
// down, and its stored key still the approved one. Blocking: locks App::db.
void approved(App& app, const std::string& device, std::string_view approved_key);

}  // namespace direct::connect
