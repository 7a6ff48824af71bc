#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

// STUN Binding (RFC 5389) as the remote routes use it: one request from a UDP
// socket of ours and a strict reading of the answer. Refusals throw
// direct::Error with a fixed text.
namespace direct::ice {

using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::size_t kStunHeader = 20;
inline constexpr std::size_t kStunLargest = 2048;

// Message types and attributes of the connectivity checks (RFC 8445).
enum StunType : std::uint16_t {
  kBindingRequest = 0x0001,
  kBindingSuccess = 0x0101,
  kBindingError = 0x0111,
};
enum StunAttribute : std::uint16_t {
  kUsername = 0x0006,
  kMessageIntegrity = 0x0008,
  kErrorCode = 0x0009,
  kXorMappedAddress = 0x0020,
  kPriority = 0x0024,
  kUseCandidate = 0x0025,
  kFingerprint = 0x8028,
  kIceControlled = 0x8029,
  kIceControlling = 0x802a,
};

// One STUN message. On reading, `attributes` holds those before
// MESSAGE-INTEGRITY (later ones, but FINGERPRINT, are not covered by it and are
// dropped), and the two offsets say where the integrity and fingerprint
// attributes start, if present.
struct StunMessage {
  std::uint16_t type = 0;
  TransactionId id{};
  std::vector<std::pair<std::uint16_t, std::string>> attributes;
  std::optional<std::size_t> integrity_at;
  std::optional<std::size_t> fingerprint_at;

  const std::string* find(std::uint16_t attribute) const;
};

// The message with its attributes, then MESSAGE-INTEGRITY keyed by
// `integrity_key` unless it is empty, then FINGERPRINT.
std::vector<std::uint8_t> encode(const StunMessage& message, std::string_view integrity_key);
// Nothing for a datagram that is not one well-formed STUN message with the
// magic cookie, at most kStunLargest bytes.
std::optional<StunMessage> decode(std::span<const std::uint8_t> datagram);
// Whether the read message carries a FINGERPRINT, last, that matches; and a
// MESSAGE-INTEGRITY that matches `key`.
bool fingerprint_valid(std::span<const std::uint8_t> datagram, const StunMessage& message);
bool integrity_valid(std::span<const std::uint8_t> datagram, const StunMessage& message,
                     std::string_view key);

// The value of an XOR-MAPPED-ADDRESS for `endpoint`, and its reader (throws
// direct::Error for one that does not read).
std::string xor_address(const boost::asio::ip::udp::endpoint& endpoint, const TransactionId& id);
boost::asio::ip::udp::endpoint read_xor_address(std::span<const std::uint8_t> value,
                                                const TransactionId& id);

// The 20-byte Binding request with no attributes.
std::array<std::uint8_t, kStunHeader> binding_request(const TransactionId& id);

// The XOR-MAPPED-ADDRESS of a Binding success response to the request `id`.
// Other attributes are skipped unread; exactly one XOR-MAPPED-ADDRESS is allowed.
boost::asio::ip::udp::endpoint parse_binding(std::span<const std::uint8_t> datagram,
                                             const TransactionId& id);

// The STUN server's host name (port 3478): VORLIN_STUN_HOST, else the
// provider's public service.
std::string stun_host();

// Asks `server` from `socket` (bound, not connected) which public endpoint it
// sees: the request goes out up to three times, waiting 700, 1400 and 2100 ms
// for a valid answer from exactly that server. Datagrams from elsewhere and
// answers that fail parsing are ignored.
boost::asio::awaitable<boost::asio::ip::udp::endpoint> discover(
    boost::asio::ip::udp::socket& socket, boost::asio::ip::udp::endpoint server);

}  // namespace direct::ice
