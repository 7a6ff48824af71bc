// Data channels over a stand-in association: DCEP, stream ids, messages, close.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "direct/assoc/dcep.hpp"

namespace {

namespace assoc = direct::assoc;
using Kind = assoc::ChannelEvent::Kind;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// An association that records what it is handed and can refuse sends.
struct Port : assoc::SctpPort {
  struct Sent {
    std::uint16_t stream;
    std::uint32_t ppid;
    Bytes bytes;
  };
  bool send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> data) override {
    if (full) return false;
    sent.push_back({stream, ppid, Bytes(data.begin(), data.end())});
    return true;
  }
  // Resets are recorded even while the port is full, so a reset that comes too early shows up.
  void reset(std::uint16_t stream) override { resets.push_back(stream); }

  bool full = false;
  std::vector<Sent> sent;
  std::vector<std::uint16_t> resets;
};

// Two ends joined by hand: what one end's port took is delivered to the other.
struct Pair {
  // The ports come first because the channel sets are built on references to them.
  Port client_port, server_port;
  assoc::Channels client{client_port}, server{server_port};

  void up() {
    // The argument is the DTLS role: true for the client, which takes the even stream ids, and
    // false for the server with the odd ones.
    client.up(true);
    server.up(false);
    deliver();
  }
  // Moves sent messages and resets across until both sides are quiet.
  void deliver() {
    for (bool moved = true; moved;) {
      // With | both directions are carried in every round; || would leave the second one waiting.
      moved = carry(client_port, server) | carry(server_port, client);
    }
  }
  static bool carry(Port& from, assoc::Channels& to) {
    // Worked out before the exchanges below empty both lists.
    const bool any = !from.sent.empty() || !from.resets.empty();
    auto sent = std::exchange(from.sent, {});
    auto resets = std::exchange(from.resets, {});
    // Messages go over before resets, so data sent ahead of a close arrives ahead of it.
    for (const auto& message : sent) to.received(message.stream, message.ppid, message.bytes);
    for (const auto stream : resets) to.incoming_reset(stream);
    return any;
  }
};

// The encoding is compared byte for byte, then the valid message is damaged in one place at a time
// to see that decoding refuses it.
TEST(Dcep, OpenMessageRoundTripAndRefusals) {
  const assoc::Open open{0x00, 256, 0, "tamorix-ready-v1", "proto"};
  const Bytes encoded = assoc::encode_open(open);
  // A 12-byte header: the priority 256 is written as 0x01 0x00, high byte first, and the last four
  // bytes are the lengths 16 and 5 of the label and the protocol.
  Bytes expected{0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 16, 0, 5};
  const Bytes text = bytes("tamorix-ready-v1proto");
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(encoded, expected);
  const auto decoded = assoc::decode_open(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->label, "tamorix-ready-v1");
  EXPECT_EQ(decoded->protocol, "proto");
  EXPECT_EQ(decoded->priority, 256);

  struct Case {
    const char* name;
    Bytes message;
  };
  Bytes long_label = encoded;
  // 17 + 5 = 22 bytes are announced, while 21 follow the header.
  long_label[9] = 17;
  Bytes trailing = encoded;
  trailing.push_back(0);
  Bytes unknown_type = encoded;
  unknown_type[1] = 0x03;
  Bytes ack = encoded;
  ack[0] = 0x02;
  const Case cases[] = {
      {"empty", {}},
      {"header only, cut short", Bytes(encoded.begin(), encoded.begin() + 11)},
      {"label longer than the message", long_label},
      {"bytes after the protocol", trailing},
      {"unknown channel type", unknown_type},
      {"not an OPEN", ack},
  };
  for (const auto& item : cases) EXPECT_FALSE(assoc::decode_open(item.message)) << item.name;
}

// Without a role there is no parity, so a channel opened early has to wait for up() before it can
// get a stream id.
TEST(Dcep, OpensBeforeTheAssociationAreAnnouncedAtUpWithTheRoleParity) {
  Pair pair;
  // The home makes its ready channel before it knows its DTLS role.
  const auto ready = pair.server.open("tamorix-ready-v1");
  EXPECT_EQ(pair.server.state(ready), assoc::ChannelState::kConnecting);
  // A connecting channel refuses the message instead of keeping it for later.
  EXPECT_FALSE(pair.server.send(ready, false, bytes("early")));
  EXPECT_TRUE(pair.server_port.sent.empty());
  pair.up();
  EXPECT_EQ(pair.server.stream(ready), 1) << "the DTLS server takes odd ids";
  const auto first = pair.client.open("c1");
  const auto second = pair.client.open("c2");
  pair.deliver();
  EXPECT_EQ(pair.client.stream(first), 0);
  EXPECT_EQ(pair.client.stream(second), 2);

  const auto server_events = pair.server.take_events();
  // One opened event for the server's own channel, then an announced and an opened event for each
  // of c1 and c2.
  ASSERT_EQ(server_events.size(), 5u);
  EXPECT_EQ(server_events[0].kind, Kind::kOpened);
  EXPECT_EQ(server_events[1].kind, Kind::kAnnounced);
  EXPECT_EQ(server_events[1].label, "c1");
  EXPECT_EQ(server_events[2].kind, Kind::kOpened);
  EXPECT_EQ(server_events[3].label, "c2");
  const auto client_events = pair.client.take_events();
  ASSERT_GE(client_events.size(), 2u);
  EXPECT_EQ(client_events[0].kind, Kind::kAnnounced);
  EXPECT_EQ(client_events[0].label, "tamorix-ready-v1");
}

// Text or binary is told by the payload id alone, and empty messages have ids of their own.
TEST(Dcep, MessagesKeepTheirKindAndEmptyOnesTravel) {
  Pair pair;
  pair.up();
  const auto channel = pair.client.open("chat");
  pair.deliver();
  pair.client.take_events();
  const auto announced = pair.server.take_events();
  ASSERT_EQ(announced.size(), 2u);
  // The server's own id for the channel, which its later events must carry.
  const auto remote = announced[0].channel;

  pair.client_port.sent.clear();
  ASSERT_TRUE(pair.client.send(channel, false, bytes("hello")));
  ASSERT_TRUE(pair.client.send(channel, true, bytes("\x01\x02")));
  ASSERT_TRUE(pair.client.send(channel, false, {}));
  ASSERT_TRUE(pair.client.send(channel, true, {}));
  ASSERT_EQ(pair.client_port.sent.size(), 4u);
  EXPECT_EQ(pair.client_port.sent[0].ppid, assoc::kPpidString);
  EXPECT_EQ(pair.client_port.sent[1].ppid, assoc::kPpidBinary);
  EXPECT_EQ(pair.client_port.sent[2].ppid, assoc::kPpidEmptyString);
  // An empty message goes out as one zero byte; the receiver goes by the payload id and delivers
  // no data.
  EXPECT_EQ(pair.client_port.sent[2].bytes, Bytes{0});
  EXPECT_EQ(pair.client_port.sent[3].ppid, assoc::kPpidEmptyBinary);
  pair.deliver();
  const auto events = pair.server.take_events();
  ASSERT_EQ(events.size(), 4u);
  for (const auto& event : events) {
    EXPECT_EQ(event.kind, Kind::kMessage);
    EXPECT_EQ(event.channel, remote);
  }
  EXPECT_EQ(events[0].data, bytes("hello"));
  EXPECT_FALSE(events[0].binary);
  EXPECT_TRUE(events[1].binary);
  EXPECT_TRUE(events[2].data.empty());
  EXPECT_FALSE(events[2].binary);
  EXPECT_TRUE(events[3].data.empty());
  EXPECT_TRUE(events[3].binary);
}

// A refused send stays queued in order, and a close waits behind it, until writable() reports
// room.
TEST(Dcep, BufferedBytesWaitForRoomAndCloseResetsAfterThem) {
  Pair pair;
  pair.up();
  const auto channel = pair.client.open("bulk");
  pair.deliver();
  pair.client.take_events();
  pair.server.take_events();

  // Set after the OPEN has gone across, so the refusals hit the data and not the opening.
  pair.client_port.full = true;
  ASSERT_TRUE(pair.client.send(channel, true, Bytes(1000, 7)));
  ASSERT_TRUE(pair.client.send(channel, true, Bytes(500, 8)));
  ASSERT_TRUE(pair.client.send(channel, true, {}));
  // 1000 + 500 + 0: the empty message is queued but adds nothing to the count.
  EXPECT_EQ(pair.client.buffered(channel), 1500u);
  pair.client.close(channel);
  EXPECT_EQ(pair.client.state(channel), assoc::ChannelState::kClosing);
  EXPECT_FALSE(pair.client.send(channel, true, Bytes(1, 1))) << "no sends once closing";
  EXPECT_TRUE(pair.client_port.resets.empty()) << "the reset waits for the queued bytes";

  pair.client_port.full = false;
  pair.client.writable();
  EXPECT_EQ(pair.client.buffered(channel), 0u);
  ASSERT_EQ(pair.client_port.sent.size(), 3u);
  ASSERT_EQ(pair.client_port.resets.size(), 1u);
  pair.deliver();
  // Every message arrived before the close on both sides.
  const auto server_events = pair.server.take_events();
  // Three messages and then the closed event.
  ASSERT_EQ(server_events.size(), 4u);
  EXPECT_EQ(server_events[0].data.size(), 1000u);
  EXPECT_EQ(server_events[3].kind, Kind::kClosed);
  const auto client_events = pair.client.take_events();
  ASSERT_EQ(client_events.size(), 1u);
  EXPECT_EQ(client_events[0].kind, Kind::kClosed);
  EXPECT_EQ(pair.client.count(), 0u);
  EXPECT_EQ(pair.server.count(), 0u);
  // The stream id is free again; it comes round after every other id, so that
  // a new OPEN does not race the old channel's end on the same stream.
  const auto again = pair.client.open("again");
  EXPECT_EQ(pair.client.stream(again), 2);
  // After stream 2 the fillers take 4 to 1022, that is 510 even ids. The next open wraps round to
  // the freed 0.
  for (int i = 0; i < 510; ++i) pair.client.open("filler");
  const auto round = pair.client.open("round");
  EXPECT_EQ(pair.client.stream(round), 0);
}

TEST(Dcep, RefusesBadOpensAndBoundsThePeersChannels) {
  Port port;
  // 16 streams leave 8 even ids for the peer and 8 odd ones for this side.
  assoc::Channels channels(port, 16);
  channels.up(false);  // the server: the client's ids are even
  const Bytes good = assoc::encode_open({0, 0, 0, "x", ""});
  Bytes garbage = good;
  // Byte 9 is the low byte of the label length: 200 is claimed, one byte is there.
  garbage[9] = 200;
  struct Case {
    const char* name;
    std::uint16_t stream;
    Bytes message;
    bool refused;
  };
  // The rows share one set of channels and build on each other: the second OPEN needs the channel
  // made by the row before it. "Refused" means answered with a reset; several other rows are just
  // ignored.
  const Case cases[] = {
      {"garbage OPEN", 0, garbage, true},
      {"our own parity", 1, good, true},
      {"past the stream count: no stream to reset", 16, good, false},
      {"well-formed", 2, good, false},
      {"second OPEN on a live stream", 2, good, false},
      {"an ACK for nothing", 4, Bytes{0x02}, false},
      {"an empty control message", 6, Bytes{}, false},
  };
  for (const auto& item : cases) {
    port.resets.clear();
    channels.received(item.stream, assoc::kPpidControl, item.message);
    EXPECT_EQ(port.resets,
              item.refused ? std::vector<std::uint16_t>{item.stream} : std::vector<std::uint16_t>{})
        << item.name;
  }
  // Only the well-formed OPEN on stream 2 left a channel behind.
  EXPECT_EQ(channels.count(), 1u);
  // Data on a stream without a channel is dropped.
  channels.take_events();
  channels.received(8, assoc::kPpidString, bytes("x"));
  EXPECT_TRUE(channels.take_events().empty());

  // A peer that opens 1,000 channels gets at most its half of the streams.
  for (std::uint16_t stream = 0; stream < 2000; stream += 2) {
    // Streams 0 to 14 can be used and 2 is already taken; the ids from 16 on lie past the count,
    // which leaves 8 channels.
    channels.received(stream, assoc::kPpidControl, good);
  }
  EXPECT_EQ(channels.count(), 8u);
  // And this side runs out of ids without growing.
  std::size_t closed = 0;
  for (int i = 0; i < 10; ++i) channels.open("mine");
  // Ten opens for eight odd ids: the two left over are reported as closed and do not stay in the
  // count.
  for (const auto& event : channels.take_events()) closed += event.kind == Kind::kClosed;
  EXPECT_EQ(channels.count(), 16u);
  EXPECT_EQ(closed, 2u);
}

// A close needs a reset from both sides. The side that receives the first one answers with its
// own, and then both channels are closed.
TEST(Dcep, PeerResetClosesAndAnswersWithOurReset) {
  Pair pair;
  pair.up();
  const auto channel = pair.client.open("x");
  pair.deliver();
  const auto remote = pair.server.take_events()[0].channel;
  pair.client.take_events();

  pair.server.close(remote);
  // Nothing was queued, so the reset goes out at once, on the stream id that both sides share.
  ASSERT_EQ(pair.server_port.resets, std::vector<std::uint16_t>{0});
  pair.deliver();
  EXPECT_EQ(pair.client.state(channel), assoc::ChannelState::kClosed);
  EXPECT_EQ(pair.server.state(remote), assoc::ChannelState::kClosed);
  ASSERT_EQ(pair.client.take_events().back().kind, Kind::kClosed);
  ASSERT_EQ(pair.server.take_events().back().kind, Kind::kClosed);

  // Losing the association closes what is left, once.
  const auto other = pair.client.open("y");
  pair.deliver();
  pair.client.take_events();
  pair.client.down();
  // The second call finds no channel left and must add no further closed event.
  pair.client.down();
  const auto events = pair.client.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::kClosed);
  EXPECT_EQ(events[0].channel, other);
  EXPECT_FALSE(pair.client.send(other, false, bytes("late")));
}

// The port refuses at random, so queued and direct sends mix; neither may overtake the other
// within a channel.
TEST(Dcep, RandomTrafficArrivesInOrderPerChannel) {
  Pair pair;
  pair.up();
  std::mt19937 random(7);
  std::vector<assoc::ChannelId> channels;
  for (int i = 0; i < 6; ++i) channels.push_back(pair.client.open("c" + std::to_string(i)));
  pair.deliver();
  pair.server.take_events();
  std::map<std::uint16_t, Bytes> sent, received;
  for (int round = 0; round < 2000; ++round) {
    pair.client_port.full = random() % 3 == 0;
    const auto channel = channels[random() % channels.size()];
    // Between 0 and 299 bytes, so empty messages come up too. The fill value follows the round,
    // which makes a change of order visible.
    Bytes message(random() % 300, static_cast<std::uint8_t>(round));
    // Accepted even while the port is full, because the message is then queued.
    ASSERT_TRUE(pair.client.send(channel, true, message));
    // Keyed by stream id, since the two sides have separate channel ids for the same channel.
    auto& all = sent[*pair.client.stream(channel)];
    all.insert(all.end(), message.begin(), message.end());
    // Flushes what earlier full rounds left behind, before this round's delivery.
    if (!pair.client_port.full) pair.client.writable();
    pair.deliver();
  }
  // The last rounds may have ended with a full port; without this final flush their messages would
  // be missing from the comparison.
  pair.client_port.full = false;
  pair.client.writable();
  pair.deliver();
  for (const auto& event : pair.server.take_events()) {
    // The opening events were taken before the loop and nothing is closed, so only messages can be
    // here.
    ASSERT_EQ(event.kind, Kind::kMessage);
    auto& all = received[*pair.server.stream(event.channel)];
    all.insert(all.end(), event.data.begin(), event.data.end());
  }
  EXPECT_EQ(received, sent);
  EXPECT_EQ(pair.client.buffered(channels[0]), 0u);
}

}  // namespace
