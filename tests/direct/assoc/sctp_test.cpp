// The SCTP adapter on its own: packets between two associations in memory.
#include "direct/assoc/sctp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace assoc = direct::assoc;

// CRC32c bit by bit (RFC 9260 appendix A), as a reference.
std::uint32_t reference_crc32c(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xffffffff;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The checksum is ours to write (the library's own is switched off), so every
// packet is checked against the reference, handshake and data of odd sizes.
TEST(Sctp, EveryPacketCarriesItsCrc32c) {
  const std::string_view check = "123456789";
  EXPECT_EQ(reference_crc32c({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}),
            0xe3069283u);
  assoc::Sctp left, right;
  left.connect();
  right.connect();
  std::size_t checked = 0;
  bool up = false, sent = false;
  std::size_t delivered = 0;
  for (int round = 0; round < 50 && delivered < 3; ++round) {
    for (auto [from, to] : {std::pair{&left, &right}, std::pair{&right, &left}}) {
      for (const auto& packet : from->take_packets()) {
        ASSERT_GE(packet.size(), 12u);
        const std::uint32_t stored = packet[8] | packet[9] << 8 | packet[10] << 16 |
                                     static_cast<std::uint32_t>(packet[11]) << 24;
        auto zeroed = packet;
        std::fill(zeroed.begin() + 8, zeroed.begin() + 12, 0);
        EXPECT_EQ(stored, reference_crc32c(zeroed)) << "packet of " << packet.size() << " bytes";
        ++checked;
        to->received(std::span(&packet, 1));
      }
    }
    right.read(64);
    for (const auto& event : right.take_events()) {
      if (event.kind == assoc::SctpEvent::Kind::kMessage) ++delivered;
    }
    left.read(64);
    for (const auto& event : left.take_events()) {
      if (event.kind == assoc::SctpEvent::Kind::kUp) up = true;
    }
    if (up && !sent) {
      sent = true;
      for (const std::size_t size : {1u, 1001u, 5003u}) {
        ASSERT_TRUE(left.send(1, 53, std::vector<std::uint8_t>(size, 0x5a)));
      }
    }
  }
  EXPECT_EQ(delivered, 3u);
  EXPECT_GT(checked, 6u);
}

}  // namespace
