// STUN Binding requests and the strict reader of their answers.
#include "direct/ice/stun.hpp"

#include <chrono>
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

constexpr std::uint8_t kCookie[4] = {0x21, 0x12, 0xa4, 0x42};
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr int kAttempts = 3;
constexpr auto kAttemptStep = std::chrono::milliseconds(700);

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

}  // namespace

std::array<std::uint8_t, kStunHeader> binding_request(const TransactionId& id) {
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
  const auto request = binding_request(id);
  std::vector<std::uint8_t> buffer(kStunLargest);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    co_await socket.async_send_to(asio::buffer(request), server, asio::use_awaitable);
    timer.expires_after(kAttemptStep * attempt);
    for (;;) {
      Endpoint sender;
      auto receive = socket.async_receive_from(asio::buffer(buffer), sender,
                                               asio::as_tuple(asio::use_awaitable));
      auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto either = std::move(receive) || std::move(wait);
      const auto outcome = co_await std::move(either);
      if (outcome.index() == 1) break;
      const auto [error, size] = std::get<0>(outcome);
      if (error) throw boost::system::system_error(error);
      // The endpoint compares family, address, port, and for IPv6 the scope.
      if (sender != server) continue;
      try {
        co_return parse_binding(std::span(buffer.data(), size), id);
      } catch (const Error&) {
        continue;
      }
    }
  }
  throw Error("No valid STUN binding response; UDP or the STUN service may be unavailable");
}

}  // namespace direct::ice
