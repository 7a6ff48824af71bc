// The WebRTC route's records and the checks of descriptions, server lists,
// bodies and device approval.
#include "direct/connect.hpp"

#include <charconv>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "core/db.hpp"
#include "core/text.hpp"
#include "direct/assoc/sdp.hpp"
#include "direct/direct.hpp"
#include "direct/signal/record.hpp"

namespace direct::connect {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxServers = 3;
constexpr std::size_t kMaxUrls = 4;
constexpr std::size_t kMaxSecret = 1024;
// In seconds. The home stamps its offers now() + 90, the furthest expiry message() accepts, so the
// two constants of this name must change together.
constexpr std::uint64_t kMessageLife = 90;

constexpr std::string_view kMessageKeys[] = {"device", "challenge", "expires", "sdp",
                                             "ice_servers"};
constexpr std::string_view kServerKeys[] = {"urls", "username", "credential"};

constexpr std::string_view kCandidate = "a=candidate:";
constexpr std::string_view kFingerprint = "a=fingerprint:sha-256 ";
constexpr std::string_view kMediaStart = "m=application ";
constexpr std::string_view kMediaEnd = " UDP/DTLS/SCTP webrtc-datachannel";

// A variable that is set but empty counts as unset.
std::string host_setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

bool udp(std::string_view token) {
  return token.size() == 3 && core::ascii_lower(token) == "udp";
}

// Takes literal addresses only: a host name in a candidate gives nullopt and is not looked up.
std::optional<boost::asio::ip::address> read_address(std::string_view token) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(token), error);
  if (error) return std::nullopt;
  return address;
}

// A decimal port from 0 to 65535, an optional leading "+" allowed.
std::optional<std::uint16_t> read_port(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  // from_chars takes no sign for an unsigned and reports overflow itself. "80a" fails because end
  // stops at the "a", "65536" fits unsigned but fails the range test, and "++5" fails because only
  // one plus was removed.
  unsigned value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (error != std::errc() || end != token.data() + token.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 32 groups of two hex digits joined by single colons, nothing else.
bool sha256_fingerprint(std::string_view value) {
  // 32 pairs and 31 colons make 95 characters. Every third one, at index 2, 5 and so on up to 92,
  // is a colon; the last index, 94, leaves remainder 1 and so must be a digit.
  if (value.size() != 32 * 3 - 1) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const bool colon = i % 3 == 2;
    if (colon ? value[i] != ':' : !hex_digit(value[i])) return false;
  }
  return true;
}

bool candidate_type(std::string_view type) {
  return type == "host" || type == "srflx" || type == "prflx" || type == "relay";
}

// The checks of one candidate line; throws its refusal.
void check_candidate(std::string_view line) {
  // Counted from 0 after the prefix, field 1 is the component, 2 the transport, 4 the address, 5
  // the port, 6 the word "typ" and 7 the type. The size test comes first because the others index
  // up to 7.
  const auto tokens = assoc::candidate_fields(line.substr(kCandidate.size()));
  if (tokens.size() < 8 || tokens[1] != "1" || !udp(tokens[2]) || tokens[6] != "typ" ||
      !candidate_type(tokens[7])) {
    throw Error("Unsupported ICE candidate");
  }
  const auto address = read_address(tokens[4]);
  if (!address) throw Error("Invalid IP address");
  const auto port = read_port(tokens[5]);
  if (!port) throw Error("Invalid port number");
  if (!is_public(*address, *port)) throw Error("Private or reserved ICE destination rejected");
}

// Whether public_sdp keeps a candidate line.
bool public_candidate(std::string_view line) {
  // Looser than check_candidate: fields 6 and 7 are not looked at. A private or TCP candidate is
  // dropped quietly, while a public one of unknown type is kept and makes validate_sdp refuse the
  // whole description.
  const auto tokens = assoc::candidate_fields(line.substr(kCandidate.size()));
  if (tokens.size() < 8 || tokens[1] != "1" || !udp(tokens[2])) return false;
  const auto address = read_address(tokens[4]);
  const auto port = read_port(tokens[5]);
  return address && port && is_public(*address, *port);
}

IceServer read_server(const Json& value) {
  const signal::Record record(value, kServerKeys, "struct IceServer");
  IceServer server;
  for (const Json& url : signal::array_of(record.required("urls"), "urls")) {
    server.urls.push_back(signal::text_of(url, "urls"));
  }
  // Missing reads as empty; a null does not.
  if (const Json* username = record.given("username")) {
    server.username = signal::text_of(*username, "username");
  }
  if (const Json* credential = record.given("credential")) {
    server.credential = signal::text_of(*credential, "credential");
  }
  return server;
}

Json server_json(const IceServer& server) {
  return Json{
      {"urls", server.urls}, {"username", server.username}, {"credential", server.credential}};
}

}  // namespace

// Built anew from the environment on each call. default_servers relies on index 0 being the STUN
// URL.
std::array<std::string, 4> provider_urls() {
  const std::string stun = host_setting("VORLIN_STUN_HOST", "stun.cloudflare.com");
  const std::string turn = host_setting("VORLIN_TURN_HOST", "turn.cloudflare.com");
  return {"stun:" + stun + ":3478", "turn:" + turn + ":3478?transport=udp",
          "turn:" + turn + ":443?transport=udp", "turns:" + turn + ":443?transport=tcp"};
}

std::vector<IceServer> default_servers() {
  return {IceServer{{provider_urls()[0]}, "", ""}};
}

std::string to_json(const Message& message) {
  // nlohmann::json keeps its keys sorted.
  Json json{
      {"device", message.device}, {"challenge", message.challenge}, {"expires", message.expires}};
  if (message.sdp) json["sdp"] = *message.sdp;
  // A list that is present but empty is written as []; starting from an explicit array keeps it
  // from becoming null.
  if (message.ice_servers) {
    Json servers = Json::array();
    for (const auto& server : *message.ice_servers) servers.push_back(server_json(server));
    json["ice_servers"] = std::move(servers);
  }
  return json.dump();
}

std::vector<IceServer> read_servers(const Json& value) {
  std::vector<IceServer> servers;
  for (const Json& server : signal::array_of(value, "ice_servers")) {
    servers.push_back(read_server(server));
  }
  return servers;
}

// Checks the shape only. The challenge's form, the expiry, the description and the server URLs are
// judged by message().
Message read_message(std::string_view text) {
  const Json value = signal::parse(text);
  const signal::Record record(value, kMessageKeys, "struct Message");
  Message message;
  message.device = record.text("device");
  message.challenge = record.text("challenge");
  message.expires = record.unsigned_integer("expires");
  message.sdp = record.optional_text("sdp");
  if (const Json* servers = record.optional("ice_servers")) {
    message.ice_servers = read_servers(*servers);
  }
  return message;
}

std::string public_sdp(std::string_view text) {
  std::string result;
  result.reserve(text.size() + 64);
  for (const auto line : assoc::split_lines(text)) {
    if (line.starts_with(kCandidate) && !public_candidate(line)) continue;
    result.append(line);
    result.append("\r\n");
  }
  // Run on the rewritten text, so the size limit counts the new line ends, and a description left
  // with no public candidate is refused as incomplete.
  validate_sdp(result);
  return result;
}

void validate_sdp(std::string_view text) {
  if (text.size() > assoc::kDescriptionLimit) throw Error("Connection description exceeds limit");
  std::size_t media = 0;
  std::size_t fingerprints = 0;
  std::size_t candidates = 0;
  for (const auto line : assoc::split_lines(text)) {
    if (line.size() < 2) continue;
    if (line.starts_with("m=")) {
      if (!line.starts_with(kMediaStart) || !line.ends_with(kMediaEnd)) {
        throw Error("Only encrypted data channels allowed");
      }
      ++media;
    } else if (line.starts_with(kFingerprint)) {
      // Counted by the exact sha-256 prefix: a description whose only fingerprint uses another
      // hash ends with zero and is refused below.
      ++fingerprints;
      if (!sha256_fingerprint(line.substr(kFingerprint.size()))) {
        throw Error("Invalid DTLS fingerprint");
      }
    } else if (line.starts_with(kCandidate)) {
      check_candidate(line);
      ++candidates;
    }
  }
  // Known only after the last line. Two valid data-channel sections each pass the loop, but they
  // bring media to 2 and fail here.
  if (media != 1 || fingerprints != 1 || candidates == 0 || candidates > assoc::kCandidateLimit) {
    throw Error("Incomplete connection description");
  }
}

void validate_servers(const std::vector<IceServer>& servers) {
  // An empty list passes, since it names no server to refuse.
  if (servers.size() > kMaxServers) throw Error("Too many connection services");
  const auto allowed = provider_urls();
  for (const auto& server : servers) {
    if (server.urls.empty() || server.urls.size() > kMaxUrls ||
        server.username.size() > kMaxSecret || server.credential.size() > kMaxSecret) {
      throw Error("Invalid connection service");
    }
    for (const auto& url : server.urls) {
      // Compared as whole strings against this process's own settings, so both ends need the same
      // host variables. A TURN URL that merely lacks its "?transport=" part is refused.
      if (std::find(allowed.begin(), allowed.end(), url) == allowed.end()) {
        throw Error("Unapproved connection service");
      }
    }
  }
}

// The envelope must already have passed verify_envelope; this function does not call it.
Message message(const Envelope& envelope, std::string_view expected) {
  Message body = read_message(envelope.body);
  // Read once, so both bounds use the same second. With current at 1000, an expiry of 1001 to 1090
  // passes, while 1000 and 1091 are refused.
  const std::uint64_t current = now();
  if (body.device != expected || body.challenge.size() != 64 ||
      !core::lowercase_hex(body.challenge) || body.expires <= current ||
      body.expires > current + kMessageLife) {
    throw Error("Invalid connection session");
  }
  if (body.sdp) validate_sdp(*body.sdp);
  if (body.ice_servers) validate_servers(*body.ice_servers);
  return body;
}

void approved(App& app, const std::string& device, std::string_view approved_key) {
  const bool enabled = app.config.with([](Config& config) { return config.direct_enabled; });
  if (!enabled || app.shutdown_requested.load()) throw Error("Remote access is disabled");
  const std::optional<std::string> stored = auth::computer_key(app, device);
  // A device with no stored key fails as a database error, a different type from the refusal of a
  // changed key.
  if (!stored) throw core::db::Error("Query returned no rows");
  if (*stored != approved_key) throw Error("Device approval revoked");
}

}  // namespace direct::connect
