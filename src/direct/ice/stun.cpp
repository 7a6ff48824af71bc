// STUN Binding requests and the strict reader of their answers.
#include "direct/ice/stun.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/crypto.hpp"
#include "direct/direct.hpp"

namespace direct::ice {
namespace {

namespace asio = boost::asio;
using Endpoint = asio::ip::udp::endpoint;

// The first two bytes, 0x2112, are also the port mask written as a literal in mapped_address and
// xor_address, so all three places must agree.
constexpr std::uint8_t kCookie[4] = {0x21, 0x12, 0xa4, 0x42};
constexpr std::uint32_t kFingerprintMask = 0x5354554e;
constexpr int kAttempts = 3;
// Multiplied by the attempt number in discover, so three unanswered attempts add up to 700 + 1400
// + 2100 = 4200 ms.
constexpr auto kAttemptStep = std::chrono::milliseconds(700);

// Big-endian and without a bounds check: the caller must already know that offset + 1 lies inside
// the span.
std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

Endpoint mapped_address(std::span<const std::uint8_t> value, const TransactionId& id) {
  const std::uint8_t family = value[1];
  if (family == 0x01 && value.size() != 8) throw Error("Invalid IPv4 mapped address");
  if (family == 0x02 && value.size() != 20) throw Error("Invalid IPv6 mapped address");
  if (family != 0x01 && family != 0x02) throw Error("Unknown STUN address family");
  const auto port = static_cast<std::uint16_t>(read16(value, 2) ^ 0x2112);
  asio::ip::address address;
  if (family == 0x01) {
    asio::ip::address_v4::bytes_type bytes;
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = value[4 + i] ^ kCookie[i];
    const asio::ip::address_v4 v4(bytes);
    if (v4.is_unspecified() || v4.is_multicast()) throw Error("Invalid mapped endpoint");
    address = v4;
  } else {
    asio::ip::address_v6::bytes_type bytes;
    for (std::size_t i = 0; i < 16; ++i) {
      // An IPv6 address is masked by the 4 cookie bytes and then the 12 bytes of the transaction
      // id, so it reads correctly only with the id of its own message. IPv4 needs the cookie
      // alone.
      const std::uint8_t mask = i < 4 ? kCookie[i] : id[i - 4];
      bytes[i] = value[4 + i] ^ mask;
    }
    const asio::ip::address_v6 v6(bytes);
    if (v6.is_unspecified() || v6.is_multicast()) throw Error("Invalid mapped endpoint");
    address = v6;
  }
  if (port == 0) throw Error("Invalid mapped endpoint");
  return {address, port};
}

void write16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

void write32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  write16(out, static_cast<std::uint16_t>(value >> 16));
  write16(out, static_cast<std::uint16_t>(value & 0xffff));
}

std::uint32_t read32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(read16(bytes, offset)) << 16 | read16(bytes, offset + 2);
}

// CRC-32 of ISO 3309, as FINGERPRINT uses it.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  // Built once, on the first call: for each byte value, eight steps of the bit-reversed
  // polynomial, low bit first.
  static const auto table = [] {
    std::array<std::uint32_t, 256> values{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int bit = 0; bit < 8; ++bit) c = c & 1 ? 0xedb88320 ^ (c >> 1) : c >> 1;
      values[i] = c;
    }
    return values;
  }();
  std::uint32_t crc = 0xffffffff;
  // The low byte picks the entry, matching the reflected table. The nine ASCII digits 123456789
  // give 0xcbf43926.
  for (const std::uint8_t byte : bytes) crc = table[(crc ^ byte) & 0xff] ^ (crc >> 8);
  return crc ^ 0xffffffff;
}

// The bytes before `offset` with the header's length set as if the message
// ended `extra` bytes after `offset`: what integrity and fingerprint cover.
std::vector<std::uint8_t> covered(std::span<const std::uint8_t> datagram, std::size_t offset,
                                  std::size_t extra) {
  // A copy, so the caller's datagram keeps its own length field. The offset must not be below the
  // header size, since bytes 2 and 3 are written next.
  std::vector<std::uint8_t> bytes(datagram.begin(), datagram.begin() + offset);
  // With 8 bytes of attributes, integrity starts at offset 28, and 28 + 24 - 20 gives 32: those 8
  // bytes plus MESSAGE-INTEGRITY itself.
  const std::size_t length = offset + extra - kStunHeader;
  bytes[2] = static_cast<std::uint8_t>(length >> 8);
  bytes[3] = static_cast<std::uint8_t>(length & 0xff);
  return bytes;
}

std::string integrity(std::span<const std::uint8_t> datagram, std::size_t offset,
                      std::string_view key) {
  // 24 is the whole MESSAGE-INTEGRITY attribute: 4 bytes of type and length, then the 20-byte
  // HMAC. A FINGERPRINT behind it is not counted, so adding one does not change the MAC.
  const auto bytes = covered(datagram, offset, 24);
  return core::crypto::hmac_sha1(
      key, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::uint32_t fingerprint(std::span<const std::uint8_t> datagram, std::size_t offset) {
  // 8 is the whole FINGERPRINT attribute, 4 bytes of type and length and 4 of CRC. The CRC covers
  // MESSAGE-INTEGRITY too, which must therefore be in place before this is computed.
  return crc32(covered(datagram, offset, 8)) ^ kFingerprintMask;
}

}  // namespace

// The first of several equal attributes wins. The pointer leads into `attributes` and lasts only
// until that vector changes; an attribute present without a value gives an empty string, not null.
const std::string* StunMessage::find(std::uint16_t attribute) const {
  for (const auto& [type, value] : attributes) {
    if (type == attribute) return &value;
  }
  return nullptr;
}

// Appends in wire order, because integrity and fingerprint each cover what stands before them. The
// header's length stays 0 until the end, which does no harm to either since covered() puts in its
// own. Each value must fit a 16-bit length.
std::vector<std::uint8_t> encode(const StunMessage& message, std::string_view integrity_key) {
  std::vector<std::uint8_t> out;
  write16(out, message.type);
  write16(out, 0);
  out.insert(out.end(), kCookie, kCookie + 4);
  out.insert(out.end(), message.id.begin(), message.id.end());
  for (const auto& [type, value] : message.attributes) {
    write16(out, type);
    write16(out, static_cast<std::uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    // The length written above leaves out the padding: a 5-byte value says 5 and gets 3 zero
    // bytes. The outer % 4 keeps an 8-byte value from getting 4 more.
    out.resize(out.size() + (4 - value.size() % 4) % 4, 0);
  }
  if (!integrity_key.empty()) {
    const std::size_t offset = out.size();
    const std::string mac = integrity(out, offset, integrity_key);
    write16(out, kMessageIntegrity);
    write16(out, 20);
    out.insert(out.end(), mac.begin(), mac.end());
  }
  const std::size_t offset = out.size();
  const std::uint32_t crc = fingerprint(out, offset);
  write16(out, kFingerprint);
  write16(out, 4);
  write32(out, crc);
  // The same number the fingerprint was computed with: for a FINGERPRINT at offset 52, 52 + 8 - 20
  // is 40, and the finished 60 bytes less the header are 40 as well.
  const std::size_t length = out.size() - kStunHeader;
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length & 0xff);
  return out;
}

// Checks form only. Whether the fingerprint and the MAC are right is left to fingerprint_valid and
// integrity_valid, which work from the offsets recorded here.
std::optional<StunMessage> decode(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kStunHeader || datagram.size() > kStunLargest) return std::nullopt;
  // The top two bits of a STUN message are zero, which tells it from other traffic on the same
  // port, such as ChannelData.
  if ((datagram[0] & 0xc0) != 0 || std::memcmp(datagram.data() + 4, kCookie, 4) != 0) {
    return std::nullopt;
  }
  const std::size_t length = read16(datagram, 2);
  if (length % 4 != 0 || kStunHeader + length != datagram.size()) return std::nullopt;
  StunMessage message;
  message.type = read16(datagram, 0);
  std::memcpy(message.id.data(), datagram.data() + 8, message.id.size());
  std::size_t offset = kStunHeader;
  while (offset < datagram.size()) {
    if (datagram.size() - offset < 4) return std::nullopt;
    const std::uint16_t type = read16(datagram, offset);
    const std::size_t size = read16(datagram, offset + 2);
    // `size` excludes the padding, so a 5-byte value moves on by 4 + 8 = 12 bytes.
    const std::size_t next = offset + 4 + (size + 3) / 4 * 4;
    if (next > datagram.size()) return std::nullopt;
    if (message.fingerprint_at) return std::nullopt;  // FINGERPRINT must come last
    if (type == kFingerprint) {
      if (size != 4) return std::nullopt;
      message.fingerprint_at = offset;
    } else if (type == kMessageIntegrity) {
      // Fixing the size here is what lets integrity_valid take 20 bytes without a check of its
      // own.
      if (size != 20 || message.integrity_at) return std::nullopt;
      message.integrity_at = offset;
    } else if (!message.integrity_at) {
      const auto* value = reinterpret_cast<const char*>(datagram.data() + offset + 4);
      message.attributes.emplace_back(type, std::string(value, size));
    }
    offset = next;
  }
  return message;
}

// `message` must come from decode of this same datagram, since its offset is used without a bounds
// check.
bool fingerprint_valid(std::span<const std::uint8_t> datagram, const StunMessage& message) {
  if (!message.fingerprint_at) return false;
  const std::size_t offset = *message.fingerprint_at;
  return read32(datagram, offset + 4) == fingerprint(datagram, offset);
}

bool integrity_valid(std::span<const std::uint8_t> datagram, const StunMessage& message,
                     std::string_view key) {
  // encode leaves the attribute out for an empty key; here such a key matches nothing.
  if (!message.integrity_at || key.empty()) return false;
  const std::size_t offset = *message.integrity_at;
  const std::string expected = integrity(datagram, offset, key);
  const std::string_view got(reinterpret_cast<const char*>(datagram.data() + offset + 4), 20);
  return core::crypto::same_bytes(expected, got);
}

// The inverse of mapped_address, giving 8 bytes for IPv4 and 20 for IPv6. An IPv4-mapped IPv6
// address counts as IPv6 and is written in the long form.
std::string xor_address(const Endpoint& endpoint, const TransactionId& id) {
  std::string value;
  const bool v6 = endpoint.address().is_v6();
  value.push_back(0);
  value.push_back(v6 ? 0x02 : 0x01);
  const auto port = static_cast<std::uint16_t>(endpoint.port() ^ 0x2112);
  value.push_back(static_cast<char>(port >> 8));
  value.push_back(static_cast<char>(port & 0xff));
  if (!v6) {
    const auto bytes = endpoint.address().to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) value.push_back(static_cast<char>(bytes[i] ^ kCookie[i]));
  } else {
    const auto bytes = endpoint.address().to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) {
      const std::uint8_t mask = i < 4 ? kCookie[i] : id[i - 4];
      value.push_back(static_cast<char>(bytes[i] ^ mask));
    }
  }
  return value;
}

Endpoint read_xor_address(std::span<const std::uint8_t> value, const TransactionId& id) {
  // mapped_address relies on this minimum when it reads the family.
  if (value.size() < 4 || value[0] != 0) throw Error("Invalid mapped address");
  return mapped_address(value, id);
}

std::string stun_host() {
  const char* value = std::getenv("VORLIN_STUN_HOST");
  // A variable that is set but empty counts as unset.
  return value && *value ? value : "stun.cloudflare.com";
}

std::array<std::uint8_t, kStunHeader> binding_request(const TransactionId& id) {
  // The zero fill leaves bytes 2 and 3 at 0, the right length for a message without attributes.
  std::array<std::uint8_t, kStunHeader> request{};
  request[0] = kBindingRequest >> 8;
  request[1] = kBindingRequest & 0xff;
  std::memcpy(request.data() + 4, kCookie, 4);
  std::memcpy(request.data() + 8, id.data(), id.size());
  return request;
}

Endpoint parse_binding(std::span<const std::uint8_t> datagram, const TransactionId& id) {
  if (datagram.size() < kStunHeader || datagram.size() > kStunLargest) {
    throw Error("Invalid STUN packet size");
  }
  // The id ties the answer to its request: a late reply to another request stops here, before its
  // attributes are looked at.
  if (read16(datagram, 0) != kBindingSuccess || std::memcmp(datagram.data() + 4, kCookie, 4) != 0 ||
      std::memcmp(datagram.data() + 8, id.data(), id.size()) != 0) {
    throw Error("Unrelated STUN reply");
  }
  const std::size_t length = read16(datagram, 2);
  if (length % 4 != 0 || kStunHeader + length != datagram.size()) {
    throw Error("Invalid STUN message length");
  }
  std::optional<Endpoint> found;
  std::size_t offset = kStunHeader;
  while (offset < datagram.size()) {
    if (datagram.size() - offset < 4) throw Error("Truncated STUN attribute");
    const std::uint16_t type = read16(datagram, offset);
    const std::size_t size = read16(datagram, offset + 2);
    if (offset + 4 + size > datagram.size()) throw Error("Truncated STUN value");
    if (type == kXorMappedAddress) {
      const auto value = datagram.subspan(offset + 4, size);
      // A second address is refused even if it equals the first, and the reserved first byte must
      // be zero.
      if (found || size < 4 || value[0] != 0) throw Error("Ambiguous mapped address");
      found = mapped_address(value, id);
    }
    offset += 4 + (size + 3) / 4 * 4;
    if (offset > datagram.size()) throw Error("Truncated STUN padding");
  }
  if (!found) throw Error("STUN reply contains no XOR-MAPPED-ADDRESS");
  return *found;
}

asio::awaitable<Endpoint> discover(asio::ip::udp::socket& socket, Endpoint server) {
  using namespace asio::experimental::awaitable_operators;
  TransactionId id;
  const std::string random = core::crypto::random_bytes(id.size());
  std::memcpy(id.data(), random.data(), id.size());
  // Built once, so the attempts share one id and a late answer to the first request still counts
  // during the third.
  const auto request = binding_request(id);
  std::vector<std::uint8_t> buffer(kStunLargest);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    co_await socket.async_send_to(asio::buffer(request), server, asio::use_awaitable);
    // Set once per attempt, outside the inner loop, so stray datagrams cannot stretch the wait.
    timer.expires_after(kAttemptStep * attempt);
    for (;;) {
      Endpoint sender;
      // The || operator waits for the first operation to succeed. as_tuple turns an error into an
      // ordinary result, so a socket error is seen at once rather than after the timer.
      auto receive = socket.async_receive_from(asio::buffer(buffer), sender,
                                               asio::as_tuple(asio::use_awaitable));
      auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto either = std::move(receive) || std::move(wait);
      const auto outcome = co_await std::move(either);
      // Index 1 is the timer: send again, or leave the loop for the final throw after the last
      // attempt.
      if (outcome.index() == 1) break;
      const auto [error, size] = std::get<0>(outcome);
      if (error) throw boost::system::system_error(error);
      // The endpoint compares family, address, port, and for IPv6 the scope.
      if (sender != server) continue;
      try {
        co_return parse_binding(std::span(buffer.data(), size), id);
      } catch (const Error&) {
        // A bad answer does not use up the attempt; a valid one may still arrive before the timer
        // ends.
        continue;
      }
    }
  }
  throw Error("No valid STUN binding response; UDP or the STUN service may be unavailable");
}

}  // namespace direct::ice
