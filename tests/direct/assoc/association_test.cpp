// Two associations joined back to back in memory: DTLS, SCTP (usrsctp) and the
// data channels together, with real timers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "core/tls.hpp"
#include "direct/assoc/association.hpp"

namespace {

namespace assoc = direct::assoc;
namespace tls = core::tls;
using Bytes = std::vector<std::uint8_t>;
using Kind = assoc::ChannelEvent::Kind;

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// What one end has seen.
struct Seen {
  // Set once by the up event and not cleared when the association ends, so it tells whether the
  // connection ever came up.
  bool up = false;
  // Empty until the association ends, then the error text, which may itself be empty; tests
  // therefore ask whether there is a value.
  std::optional<std::string> down;
  // Channels opened by the other side, under this side's ids. Closing does not remove an entry.
  std::map<assoc::ChannelId, std::string> announced;
  std::vector<assoc::ChannelId> opened;
  std::vector<assoc::ChannelId> closed;
  struct Message {
    assoc::ChannelId channel;
    bool binary;
    Bytes data;
  };
  std::vector<Message> messages;

  // Moves the waiting events into the record. It adds to what earlier calls found, so tests can
  // wait for totals to be reached.
  void take(assoc::Association& association) {
    for (auto& event : association.take_events()) {
      if (event.kind == assoc::AssocEvent::Kind::kUp) up = true;
      if (event.kind == assoc::AssocEvent::Kind::kDown) down = event.error;
      if (event.kind != assoc::AssocEvent::Kind::kChannel) continue;
      auto& channel = event.channel;
      switch (channel.kind) {
        case Kind::kAnnounced:
          announced[channel.channel] = channel.label;
          break;
        case Kind::kOpened:
          opened.push_back(channel.channel);
          break;
        case Kind::kMessage:
          messages.push_back({channel.channel, channel.binary, std::move(channel.data)});
          break;
        case Kind::kClosed:
          closed.push_back(channel.channel);
          break;
      }
    }
  }
};

// Every datagram either end sends reaches the other; the largest is kept.
struct Wire {
  // The identities stand before the associations because members are built in declaration order
  // and each association needs the other side's fingerprint.
  tls::DtlsIdentity client_identity = tls::DtlsIdentity::generate();
  tls::DtlsIdentity server_identity = tls::DtlsIdentity::generate();
  assoc::Association client{client_identity, true, server_identity.fingerprint()};
  assoc::Association server{server_identity, false, client_identity.fingerprint()};
  Seen client_seen, server_seen;
  std::size_t largest = 0;
  std::size_t carried = 0;

  // Hands over one batch and tells whether there was anything in it. Answers queue up in the
  // receiving association and leave with the carry in the opposite direction.
  bool carry(assoc::Association& from, assoc::Association& to) {
    auto datagrams = from.take_datagrams();
    for (const auto& datagram : datagrams) {
      largest = std::max(largest, datagram.size());
      carried += datagram.size();
      to.received(datagram);
    }
    return !datagrams.empty();
  }
  void deliver() {
    // poll(): the owner reads what waits in SCTP batch by batch.
    for (bool moved = true; moved;) {
      // The single | is deliberate: all four calls must run in every round, and || would skip the
      // rest after the first one that moved something. The loop ends with a round in which nothing
      // moved.
      moved = carry(client, server) | carry(server, client) | client.poll() | server.poll();
    }
    client_seen.take(client);
    server_seen.take(server);
  }
  // Carries datagrams and runs the timers until `done`, for at most 20 s.
  bool until(const std::function<bool()>& done) {
    // The steady clock keeps a change of the system time from cutting the wait short or stretching
    // it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // Delivery comes before the test of the condition, so done() sees the state after all
      // traffic that was ready.
      deliver();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > limit) return false;
      // Real time has to pass for the timers behind tick() to fall due.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      client.tick();
      server.tick();
    }
  }
  // Returns void because ASSERT_TRUE leaves a function with a plain return. Channels opened before
  // this call are announced once the association is up.
  void connect() {
    server.start();
    client.start();
    ASSERT_TRUE(until([&] { return client_seen.up && server_seen.up; }));
  }
};

// The server's channel exists before the connection and the client's is opened after it, so both
// ways of opening carry the same set of messages.
TEST(Association, ChannelsCarryEveryKindOfMessageByteExactInBothDirections) {
  Wire wire;
  // The home (here the DTLS server) makes its channel before anything is connected.
  const auto ready = wire.server.open("tamorix-ready-v1");
  wire.connect();
  ASSERT_TRUE(wire.until([&] { return !wire.client_seen.announced.empty(); }));
  // Channel ids are local to a side: remote_ready is the client's id for the channel that the
  // server calls ready.
  const auto [remote_ready, label] = *wire.client_seen.announced.begin();
  EXPECT_EQ(label, "tamorix-ready-v1");
  const auto chat = wire.client.open("chat");
  // The server's own channel is not among its announcements, so the one entry must be "chat".
  ASSERT_TRUE(wire.until([&] { return wire.server_seen.announced.size() == 1; }));
  const auto remote_chat = wire.server_seen.announced.begin()->first;

  // A fixed seed gives the same 200000 bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  Bytes large(200000);
  for (auto& byte : large) byte = static_cast<std::uint8_t>(random());
  struct Case {
    const char* name;
    bool binary;
    Bytes data;
  };
  const Case cases[] = {
      {"text", false, bytes("hello, home")},
      {"binary", true, {0x00, 0xff, 0x10}},
      {"empty text", false, {}},
      {"empty binary", true, {}},
      {"one byte", true, {0x00}},
      {"larger than many packets", true, large},
  };
  // All messages are queued in both directions before anything is carried, which leaves the two
  // directions to share the wire.
  for (const auto& item : cases) {
    ASSERT_TRUE(wire.client.send(chat, item.binary, item.data)) << item.name;
    ASSERT_TRUE(wire.server.send(ready, item.binary, item.data)) << item.name;
  }
  // One byte over the limit is refused outright. Had it been queued, the exact message counts
  // awaited below would not fit.
  EXPECT_FALSE(wire.client.send(chat, true, Bytes(assoc::kMessageLimit + 1)));
  const std::size_t count = std::size(cases);
  ASSERT_TRUE(wire.until([&] {
    return wire.client_seen.messages.size() == count && wire.server_seen.messages.size() == count;
  }));
  // Comparing by index also checks the order, since each side sends all its messages on one
  // channel.
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(wire.server_seen.messages[i].channel, remote_chat);
    EXPECT_EQ(wire.server_seen.messages[i].binary, cases[i].binary);
    EXPECT_EQ(wire.server_seen.messages[i].data, cases[i].data);
    EXPECT_EQ(wire.client_seen.messages[i].channel, remote_ready);
    EXPECT_EQ(wire.client_seen.messages[i].binary, cases[i].binary);
    EXPECT_EQ(wire.client_seen.messages[i].data, cases[i].data);
  }
  EXPECT_LE(wire.largest, 1200u) << "every datagram fits the DTLS MTU";
}

// Closing while bytes are still queued must deliver them first, and only then end the channel on
// both sides.
TEST(Association, BufferedBytesDrainAndCloseResetsBothSides) {
  Wire wire;
  wire.connect();
  const auto channel = wire.client.open("bulk");
  ASSERT_TRUE(wire.until([&] { return !wire.server_seen.announced.empty(); }));
  const auto remote = wire.server_seen.announced.begin()->first;
  // More than the send buffer takes at once: the rest waits above it.
  const Bytes chunk(65536, 0x5a);
  // 64 times 65536 bytes is 4 MiB, handed over without a delivery in between, so the queue has no
  // chance to drain.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(wire.client.send(channel, true, chunk));
  EXPECT_GT(wire.client.buffered(channel), 0u);
  wire.client.close(channel);
  ASSERT_TRUE(wire.until(
      [&] { return wire.client_seen.closed.size() == 1 && wire.server_seen.closed.size() == 1; }));
  EXPECT_EQ(wire.server_seen.messages.size(), 64u) << "close waits for what was queued";
  EXPECT_EQ(wire.server_seen.closed[0], remote);
  EXPECT_EQ(wire.client.channel_count(), 0u);
  EXPECT_EQ(wire.server.channel_count(), 0u);
  // A closed channel's id may still be asked about and reports no waiting bytes.
  EXPECT_EQ(wire.client.buffered(channel), 0u);
}

// A receiver that holds its reading back stops the sender at SCTP's receive
// window: the sender's bytes pile up on its own side, nothing is lost, and
// everything arrives in order once reading resumes.
TEST(Association, HeldReadingHoldsTheSenderBackByTheWindow) {
  Wire wire;
  wire.connect();
  const auto channel = wire.client.open("bulk");
  ASSERT_TRUE(wire.until([&] { return !wire.server_seen.announced.empty(); }));
  // Set before the first message, so that the server's reading is already held when the data
  // arrives.
  wire.server.hold_reading(true);
  constexpr int kMessages = 512;  // 8 MiB: far more than both buffers
  for (int i = 0; i < kMessages; ++i) {
    // The fill byte is the message number modulo 256, which lets the check at the end notice a
    // lost or swapped neighbour.
    ASSERT_TRUE(wire.client.send(channel, true, Bytes(16384, static_cast<std::uint8_t>(i))));
  }
  // There is no event to wait for while reading is held, so a fixed number of rounds gives the
  // data its chance to flow. This includes the SCTP timers, which are called without an object.
  for (int round = 0; round < 50; ++round) {
    wire.deliver();
    wire.client.tick();
    wire.server.tick();
    assoc::Sctp::tick();
  }
  const std::size_t seen_while_held = wire.server_seen.messages.size();
  EXPECT_LE(seen_while_held, assoc::kReadBatch) << "only the batch read before the hold";
  // 4u << 20 is 4194304 bytes, so more than half of the 8 MiB must still wait at the sender.
  EXPECT_GT(wire.client.buffered(channel), 4u << 20) << "the sender is held back";

  wire.server.hold_reading(false);
  // Nothing is sent again by the test: the messages that arrive now are the ones that were held
  // back.
  ASSERT_TRUE(wire.until([&] { return wire.server_seen.messages.size() == kMessages; }));
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(wire.server_seen.messages[i].data, Bytes(16384, static_cast<std::uint8_t>(i))) << i;
  }
  EXPECT_EQ(wire.client.buffered(channel), 0u);
}

TEST(Association, AThousandOpensByThePeerAreRefusedOrClosedWithoutLeaks) {
  Wire wire;
  wire.connect();
  for (int i = 0; i < 1000; ++i) wire.client.open("tamorix-tls-v1-" + std::to_string(i));
  // The receiving side closes each channel the moment it is announced.
  ASSERT_TRUE(wire.until([&] {
    // std::exchange takes the announcements out of the record, so each id is closed once and later
    // rounds see new ones only.
    for (const auto& [id, label] : std::exchange(wire.server_seen.announced, {})) {
      wire.server.close(id);
    }
    // This cannot hold too early, because the client counts its 1000 channels from the moment they
    // are opened.
    return wire.client.channel_count() == 0 && wire.server.channel_count() == 0;
  }));
  // The opener gets a closed event for each of its channels, whether the peer refused it or closed
  // it after the announcement.
  EXPECT_EQ(wire.client_seen.closed.size(), 1000u);
  EXPECT_FALSE(wire.client_seen.down);
  // The association still works.
  const auto again = wire.client.open("after");
  // The record was emptied by the exchange above, so an entry now can only be the new channel.
  ASSERT_TRUE(wire.until([&] { return !wire.server_seen.announced.empty(); }));
  ASSERT_TRUE(wire.client.send(again, false, bytes("still here")));
  ASSERT_TRUE(wire.until([&] { return !wire.server_seen.messages.empty(); }));
}

TEST(Association, WrongFingerprintAndCloseEndBothSides) {
  {
    Wire wire;
    // The stranger shows the identity the server expects but itself expects the fingerprint of an
    // unrelated one. The mismatch is therefore found on the stranger's side.
    assoc::Association stranger(wire.client_identity, true,
                                tls::DtlsIdentity::generate().fingerprint());
    wire.server.start();
    stranger.start();
    Seen stranger_seen;
    // Wire's own delivery does not know the stranger, so the condition carries its datagrams and
    // runs its timer. wire.until adds the time limit.
    ASSERT_TRUE(wire.until([&] {
      for (bool moved = true; moved;)
        moved = wire.carry(stranger, wire.server) | wire.carry(wire.server, stranger);
      stranger_seen.take(stranger);
      stranger.tick();
      return stranger_seen.down.has_value();
    }));
    EXPECT_FALSE(stranger_seen.up);
  }
  Wire wire;
  // Opened before the connection, so it also shows that a waiting channel is announced before the
  // close ends it.
  const auto channel = wire.client.open("soon closed");
  wire.connect();
  ASSERT_TRUE(wire.until([&] { return !wire.server_seen.announced.empty(); }));
  wire.client.close();
  ASSERT_TRUE(wire.until([&] { return wire.server_seen.down.has_value(); }));
  // Closing the association closes its channels too: each side reports the channel under its own
  // id, and a late send is refused.
  EXPECT_EQ(wire.server_seen.closed.size(), 1u);
  EXPECT_EQ(wire.client_seen.closed, std::vector<assoc::ChannelId>{channel});
  EXPECT_FALSE(wire.client.send(channel, false, bytes("late")));
}

TEST(Association, GarbageBeforeAndDuringTheHandshakeIsIgnored) {
  Wire wire;
  // An empty datagram, several too short to hold anything useful, and one of 1500 bytes, above the
  // 1200 that the associations themselves keep to.
  const Bytes junk[] = {{}, {0}, {19, 1, 2}, {64, 1}, {22, 0xfe, 0xfd, 0, 0}, Bytes(1500, 23)};
  // Neither side has been started yet, so received() must cope with input before start().
  for (const auto& datagram : junk) {
    wire.server.received(datagram);
    wire.client.received(datagram);
  }
  wire.connect();
  // The second pass comes once both sides are up, where junk must not disturb the established
  // connection.
  for (const auto& datagram : junk) wire.server.received(datagram);
  const auto channel = wire.client.open("after junk");
  ASSERT_TRUE(wire.until([&] { return !wire.server_seen.announced.empty(); }));
  EXPECT_TRUE(wire.client.send(channel, false, bytes("ok")));
  // The optional is still empty: the junk did not end the association.
  EXPECT_FALSE(wire.server_seen.down);
}

// The other side as bare DTLS and SCTP, free to send what no association would.
struct RawPeer {
  // Takes the DTLS client role, so the association under test is the server and the even stream
  // ids belong to this peer.
  explicit RawPeer(const tls::DtlsIdentity& identity, const tls::Digest& peer)
      : dtls(identity, true, peer) {}
  tls::DtlsSession dtls;
  assoc::Sctp sctp;
  bool started = false;
  // Kept for the whole test and not cleared, so up() and the search for a reset can look back over
  // everything.
  std::vector<assoc::SctpEvent> events;

  // One round of work: SCTP starts once DTLS is connected, because its packets travel inside DTLS
  // records. Incoming records go in before outgoing packets are taken, so that answers leave in
  // the same round.
  void pump() {
    if (dtls.state() == tls::DtlsSession::State::kConnected && !started) {
      started = true;
      sctp.connect();
    }
    sctp.received(dtls.take_records());
    // Reads in batches of 64 until none is left; otherwise messages would stay behind in SCTP.
    while (sctp.read(64) > 0) {
    }
    for (auto& event : sctp.take_events()) events.push_back(std::move(event));
    for (const auto& packet : sctp.take_packets()) dtls.send(packet);
  }
  bool up() const {
    return std::any_of(events.begin(), events.end(),
                       [](const auto& event) { return event.kind == assoc::SctpEvent::Kind::kUp; });
  }
};

// Bad input on some streams may cost at most those streams: a proper OPEN sent after it must still
// produce a channel.
TEST(Association, BrokenChannelOpensAreRefusedAndTheAssociationCarriesOn) {
  tls::DtlsIdentity raw_identity = tls::DtlsIdentity::generate();
  tls::DtlsIdentity identity = tls::DtlsIdentity::generate();
  RawPeer raw(raw_identity, identity.fingerprint());
  assoc::Association association(identity, false, raw_identity.fingerprint());
  Seen seen;
  const auto carry = [&] {
    for (bool moved = true; moved;) {
      raw.pump();
      auto out = raw.dtls.take_datagrams();
      for (const auto& datagram : out) association.received(datagram);
      auto back = association.take_datagrams();
      for (const auto& datagram : back) raw.dtls.received(datagram);
      // poll() runs only when no datagram moved in either direction. That is enough, since the
      // loop goes round again after any movement and ends only once poll() has nothing more
      // either.
      moved = !out.empty() || !back.empty() || association.poll();
    }
    seen.take(association);
  };
  const auto until = [&](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      carry();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      association.tick();
      assoc::Sctp::tick();
    }
  };
  association.start();
  raw.dtls.start();
  ASSERT_TRUE(until([&] { return raw.up() && seen.up; }));

  // The label length field says 0xffff, or 65535, but a single byte follows the header.
  const Bytes garbage_open = {0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 'x'};
  const Bytes valid_open = assoc::encode_open({0, 0, 0, "after garbage", ""});
  // Streams 0, 2, 4 and 6 have the right parity for this peer, so what is wrong with the first
  // three messages is their content or the absence of a channel. Stream 1 belongs to the other
  // side's half.
  ASSERT_TRUE(raw.sctp.send(0, assoc::kPpidControl, garbage_open));
  ASSERT_TRUE(raw.sctp.send(4, assoc::kPpidString, bytes("no channel here")));
  ASSERT_TRUE(raw.sctp.send(6, 99, bytes("unknown payload type")));
  ASSERT_TRUE(raw.sctp.send(1, assoc::kPpidControl, valid_open)) << "an id of the wrong parity";
  ASSERT_TRUE(raw.sctp.send(2, assoc::kPpidControl, valid_open));
  ASSERT_TRUE(until([&] { return !seen.announced.empty(); }));
  EXPECT_EQ(seen.announced.size(), 1u);
  EXPECT_EQ(seen.announced.begin()->second, "after garbage");
  EXPECT_TRUE(until([&] {
    return std::any_of(raw.events.begin(), raw.events.end(), [](const auto& event) {
      return event.kind == assoc::SctpEvent::Kind::kReset && event.stream == 0;
    });
  })) << "the broken OPEN's stream is reset";
  EXPECT_FALSE(seen.down);
  // What remains is the channel on stream 2.
  EXPECT_EQ(association.channel_count(), 1u);
}

}  // namespace
