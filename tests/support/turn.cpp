/*
 * Builds STUN and TURN messages byte by byte, exchanges them over one connected UDP socket and
 * decodes the replies. Each request goes through exchange, which adds the header, signs if asked,
 * resends until a reply with the same transaction id arrives, and hands back the parsed
 * attributes. The callers then turn an error reply into Refused and pick out the address they
 * need. A signed request uses the username, realm, nonce and key that allocate leaves in the
 * object, so allocate has to come before release. Silence from the server ends as a runtime_error
 * instead of a Refused.
 */
#include "support/turn.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>

namespace test::turn {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kCookie = 0x2112A442;
constexpr std::uint16_t kBinding = 0x0001;
constexpr std::uint16_t kAllocate = 0x0003;
constexpr std::uint16_t kRefresh = 0x0004;
constexpr std::uint16_t kUsername = 0x0006;
constexpr std::uint16_t kIntegrity = 0x0008;
constexpr std::uint16_t kErrorCode = 0x0009;
constexpr std::uint16_t kLifetime = 0x000D;
constexpr std::uint16_t kRealm = 0x0014;
constexpr std::uint16_t kNonce = 0x0015;
constexpr std::uint16_t kRelayed = 0x0016;
constexpr std::uint16_t kTransport = 0x0019;
constexpr std::uint16_t kMapped = 0x0020;

void put16(Bytes& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes.push_back(static_cast<std::uint8_t>(value));
}

void put32(Bytes& bytes, std::uint32_t value) {
  put16(bytes, static_cast<std::uint16_t>(value >> 16));
  put16(bytes, static_cast<std::uint16_t>(value));
}

// Both reads go through at(), so an offset past the end throws std::out_of_range instead of
// reading stray memory.
std::uint16_t get16(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes.at(at) << 8 | bytes.at(at + 1));
}

// The length field holds the size without padding: a 5-byte value is written as length 5, the 5
// bytes and then zeros up to the next multiple of 4. Padding is counted from the start of the
// buffer, so the buffer must begin on such a boundary, as an empty one or one with the 20-byte
// header does.
void attribute(Bytes& bytes, std::uint16_t type, const Bytes& value) {
  put16(bytes, type);
  put16(bytes, static_cast<std::uint16_t>(value.size()));
  bytes.insert(bytes.end(), value.begin(), value.end());
  while (bytes.size() % 4 != 0) bytes.push_back(0);
}

Bytes text(const std::string& value) {
  return Bytes(value.begin(), value.end());
}

// An XOR-MAPPED-ADDRESS style value as "address:port".
std::string xor_address(const Bytes& value, const std::uint8_t* transaction) {
  if (value.size() < 8) return "";
  // The port is masked with the top half of the cookie, 0x2112: the bytes 21 13 on the wire mean
  // port 1.
  const std::uint16_t port = get16(value, 2) ^ (kCookie >> 16);
  std::array<std::uint8_t, 16> mask{};
  for (int i = 0; i < 4; ++i)
    mask[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(kCookie >> (24 - 8 * i));
  // IPv4 uses the four cookie bytes of the mask alone; IPv6 needs the transaction id of the same
  // exchange behind them.
  std::memcpy(mask.data() + 4, transaction, 12);
  char printed[INET6_ADDRSTRLEN] = {};
  if (value[1] == 0x01) {
    std::uint8_t address[4];
    for (std::size_t i = 0; i < 4; ++i) address[i] = value.at(4 + i) ^ mask[i];
    ::inet_ntop(AF_INET, address, printed, sizeof printed);
    return std::string(printed) + ":" + std::to_string(port);
  }
  // Any family byte other than 0x01 is read as IPv6, which takes 4 + 16 bytes.
  if (value.size() < 20) return "";
  std::uint8_t address[16];
  for (std::size_t i = 0; i < 16; ++i) address[i] = value.at(4 + i) ^ mask[i];
  ::inet_ntop(AF_INET6, address, printed, sizeof printed);
  return "[" + std::string(printed) + "]:" + std::to_string(port);
}

}  // namespace

Refused::Refused(int error, const std::string& reason)
    : std::runtime_error("TURN error " + std::to_string(error) + ": " + reason), code(error) {}

// The transaction id travels with the attributes because xor_address needs it to unmask an IPv6
// address after exchange has returned.
struct Client::Answer {
  std::uint16_t type = 0;
  std::uint8_t transaction[12] = {};
  std::map<std::uint16_t, Bytes> attributes;  // the first of each type
};

Client::Client(const std::string& server, int port) {
  addrinfo hints{};
  // With this flag a host name fails in getaddrinfo instead of starting a DNS lookup.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(server.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    throw std::runtime_error("not an address: " + server);
  }
  socket_ = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Connecting a UDP socket sends nothing; it fixes the peer, so send needs no address and recv
  // passes on datagrams from that peer alone.
  const int connected = socket_ < 0 ? -1 : ::connect(socket_, found->ai_addr, found->ai_addrlen);
  // Saved at once, since freeaddrinfo and close may overwrite errno before it is reported.
  const int error = errno;
  ::freeaddrinfo(found);
  if (connected != 0) {
    // The destructor does not run for an object whose constructor throws, so the socket is closed
    // here.
    if (socket_ >= 0) ::close(socket_);
    throw std::system_error(error, std::generic_category(), "UDP socket to " + server);
  }
}

Client::~Client() {
  ::close(socket_);
}

void Client::send(const std::vector<std::uint8_t>& datagram) {
  ::send(socket_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
}

std::vector<std::uint8_t> Client::receive(int timeout_ms) {
  pollfd ready{socket_, POLLIN, 0};
  // A timeout and a failed poll look the same to the caller: an empty vector. So do a recv error
  // and an empty datagram below.
  if (::poll(&ready, 1, timeout_ms) <= 0) return {};
  Bytes datagram(65536);
  const ssize_t size = ::recv(socket_, datagram.data(), datagram.size(), 0);
  datagram.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  return datagram;
}

Client::Answer Client::exchange(std::uint16_t type, const std::vector<std::uint8_t>& attributes,
                                bool sign) {
  Bytes request;
  put16(request, type);
  // A placeholder for the length, filled in once the attributes are known.
  put16(request, 0);
  put32(request, kCookie);
  std::uint8_t transaction[12];
  // Drawn once per request, not per attempt, so a late reply to an earlier send still matches.
  RAND_bytes(transaction, sizeof transaction);
  request.insert(request.end(), transaction, transaction + 12);
  request.insert(request.end(), attributes.begin(), attributes.end());
  if (sign) {
    attribute(request, kUsername, text(username_));
    attribute(request, kRealm, text(realm_));
    attribute(request, kNonce, text(nonce_));
    // The length covers MESSAGE-INTEGRITY, which covers everything before it.
    const auto length = static_cast<std::uint16_t>(request.size() - 20 + 24);
    // The 24 is a 4-byte attribute header plus the 20-byte SHA-1 digest. With 100 bytes written so
    // far, the field says 104. It has to be in place before the HMAC runs over the header.
    request[2] = static_cast<std::uint8_t>(length >> 8);
    request[3] = static_cast<std::uint8_t>(length);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha1(), key_.data(), static_cast<int>(key_.size()), request.data(), request.size(),
         digest, &size);
    attribute(request, kIntegrity, Bytes(digest, digest + size));
  }
  // For a signed request this gives the value already there, because the integrity attribute added
  // exactly 24 bytes; the digest therefore stays valid.
  const auto length = static_cast<std::uint16_t>(request.size() - 20);
  request[2] = static_cast<std::uint8_t>(length >> 8);
  request[3] = static_cast<std::uint8_t>(length);

  for (int attempt = 0; attempt < 12; ++attempt) {
    send(request);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (true) {
      // Each wait gets just the rest of the 250 ms, so unrelated datagrams cannot put off the next
      // resend.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const Bytes reply = receive(static_cast<int>(left.count()));
      // Timeouts, fragments shorter than a header and replies to other requests all land here, and
      // the clock is checked again.
      if (reply.size() < 20 || std::memcmp(reply.data() + 8, transaction, 12) != 0) continue;
      Answer answer;
      answer.type = get16(reply, 0);
      std::memcpy(answer.transaction, transaction, 12);
      // The smaller of what arrived and what the header claims, so a length that is too large does
      // not lead past the buffer.
      const std::size_t end = std::min<std::size_t>(reply.size(), 20 + get16(reply, 2));
      for (std::size_t at = 20; at + 4 <= end;) {
        const std::uint16_t kind = get16(reply, at);
        const std::uint16_t size = get16(reply, at + 2);
        // A value that runs past the end stops the parsing; the attributes before it are kept.
        if (at + 4 + size > end) break;
        answer.attributes.emplace(kind, Bytes(reply.begin() + static_cast<long>(at) + 4,
                                              reply.begin() + static_cast<long>(at + 4 + size)));
        // Skips the padding too: a size of 5 advances by 4 + 8 = 12 bytes.
        at += 4 + (size + 3u) / 4 * 4;
      }
      return answer;
    }
  }
  throw std::runtime_error("no answer from the STUN/TURN server");
}

bool Client::is_error(const Answer& answer) {
  // Both class bits must be set: 0x0113 is an Allocate error, while 0x0103, its success, has one
  // of them.
  return (answer.type & 0x0110) == 0x0110;
}

int Client::code_of(const Answer& answer) {
  const auto found = answer.attributes.find(kErrorCode);
  if (found == answer.attributes.end() || found->second.size() < 4) return 0;
  // The hundreds are in the low three bits of the third byte and the rest in the fourth: 4 and 1
  // give 401. A missing or short attribute gave 0 above.
  return (found->second[2] & 7) * 100 + found->second[3];
}

void Client::refuse(const Answer& answer) {
  // The size test matches the one in code_of and keeps begin() + 4 within the value; without a
  // usable attribute, Refused carries code 0.
  const auto found = answer.attributes.find(kErrorCode);
  const std::string reason = found == answer.attributes.end() || found->second.size() < 4
                                 ? std::string("no error code")
                                 : std::string(found->second.begin() + 4, found->second.end());
  throw Refused(code_of(answer), reason);
}

std::string Client::binding() {
  const Answer answer = exchange(kBinding, {}, false);
  if (is_error(answer)) refuse(answer);
  const auto found = answer.attributes.find(kMapped);
  return found == answer.attributes.end() ? "" : xor_address(found->second, answer.transaction);
}

std::string Client::allocate(const std::string& username, const std::string& password) {
  Bytes transport;
  // 17 is the IP protocol number of UDP; the other three bytes are reserved.
  attribute(transport, kTransport, {17, 0, 0, 0});
  // The first request, without credentials, draws a 401 naming realm and nonce.
  const Answer challenge = exchange(kAllocate, transport, false);
  if (!is_error(challenge)) throw std::runtime_error("the server allocated without credentials");
  if (code_of(challenge) != 401) refuse(challenge);
  const auto value = [&](std::uint16_t type) {
    const auto found = challenge.attributes.find(type);
    return found == challenge.attributes.end()
               ? std::string()
               : std::string(found->second.begin(), found->second.end());
  };
  // Set before the second exchange, which signs with them, and kept afterwards for release.
  username_ = username;
  realm_ = value(kRealm);
  nonce_ = value(kNonce);
  const std::string secret = username + ":" + realm_ + ":" + password;
  // An MD5 digest is 16 bytes and EVP_Digest writes straight into the vector, so the room must
  // exist first.
  key_.resize(16);
  unsigned int size = 0;
  EVP_Digest(secret.data(), secret.size(), key_.data(), &size, EVP_md5(), nullptr);
  const Answer answer = exchange(kAllocate, transport, true);
  if (is_error(answer)) refuse(answer);
  const auto found = answer.attributes.find(kRelayed);
  return found == answer.attributes.end() ? "" : xor_address(found->second, answer.transaction);
}

void Client::release() {
  Bytes lifetime;
  attribute(lifetime, kLifetime, {0, 0, 0, 0});
  // Sent from the same socket as the allocation, because TURN finds an allocation by the addresses
  // and ports of both ends.
  const Answer answer = exchange(kRefresh, lifetime, true);
  if (is_error(answer)) refuse(answer);
}

}  // namespace test::turn
