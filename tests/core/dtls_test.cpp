// DTLS 1.2 sessions joined through memory: handshake, pinning, loss, records, close.
#include <gtest/gtest.h>

#include <thread>

#include "core/tls.hpp"

namespace {

namespace tls = core::tls;
using Bytes = std::vector<std::uint8_t>;
using State = tls::DtlsSession::State;

// Two sessions in one process, each pinned to the other's certificate fingerprint. Nothing moves
// between them until pump() or carry() takes datagrams from one and hands them to the other, so a
// test decides what arrives and what is lost.
struct Ends {
  tls::DtlsIdentity client_identity = tls::DtlsIdentity::generate();
  tls::DtlsIdentity server_identity = tls::DtlsIdentity::generate();
  std::unique_ptr<tls::DtlsSession> client, server;
  // The biggest datagram carried so far in either direction.
  std::size_t largest = 0;

  explicit Ends(std::optional<tls::Digest> client_pin = std::nullopt) {
    // A given pin replaces only what the client expects; the server still pins the client's real
    // certificate.
    client = std::make_unique<tls::DtlsSession>(client_identity, true,
                                                client_pin.value_or(server_identity.fingerprint()));
    server =
        std::make_unique<tls::DtlsSession>(server_identity, false, client_identity.fingerprint());
  }
  // Carries datagrams both ways until neither side has any.
  void pump() {
    for (bool moved = true; moved;) {
      // A single | runs both directions in every round; || would skip the second whenever the
      // first moved something. The loop ends after a round in which both were empty.
      moved = carry(*client, *server) | carry(*server, *client);
    }
  }
  bool carry(tls::DtlsSession& from, tls::DtlsSession& to) {
    auto datagrams = from.take_datagrams();
    for (const auto& datagram : datagrams) {
      largest = std::max(largest, datagram.size());
      to.received(datagram);
    }
    return !datagrams.empty();
  }
};

TEST(Dtls, HandshakeInSmallDatagramsThenRecordsBothWays) {
  Ends ends;
  EXPECT_NE(ends.client_identity.fingerprint(), ends.server_identity.fingerprint());
  ends.server->start();
  EXPECT_TRUE(ends.server->take_datagrams().empty()) << "the server waits for the client";
  ends.client->start();
  ends.pump();
  ASSERT_EQ(ends.client->state(), State::kConnected) << ends.client->error();
  ASSERT_EQ(ends.server->state(), State::kConnected) << ends.server->error();
  EXPECT_LE(ends.largest, 1200u);
  // No timer is left running once the handshake is done.
  EXPECT_FALSE(ends.client->timeout());

  // Larger than the 1200 bytes checked above for handshake datagrams. It must arrive as one
  // record, after the 3 bytes and not joined to them.
  const Bytes large(4000, 0x5a);
  ASSERT_TRUE(ends.client->send(Bytes{1, 2, 3}));
  ASSERT_TRUE(ends.client->send(large));
  ASSERT_TRUE(ends.server->send(Bytes{9}));
  ends.pump();
  EXPECT_EQ(ends.server->take_records(), (std::vector<Bytes>{{1, 2, 3}, large}));
  EXPECT_EQ(ends.client->take_records(), (std::vector<Bytes>{{9}}));

  // The client's close reaches the server only through pump(); afterwards the client refuses to
  // send.
  ends.client->close();
  ends.pump();
  EXPECT_EQ(ends.server->state(), State::kClosed);
  EXPECT_FALSE(ends.client->send(Bytes{1}));
}

TEST(Dtls, AWrongPinFailsBothEnds) {
  tls::Digest other{};
  other[0] = 1;
  Ends ends(other);
  ends.client->start();
  ends.pump();
  EXPECT_EQ(ends.client->state(), State::kFailed);
  EXPECT_NE(ends.client->error().find("certificate verify failed"), std::string::npos)
      << ends.client->error();
  // The server's own pin is right, so it fails only because of what the client sends back.
  EXPECT_EQ(ends.server->state(), State::kFailed) << "the alert reaches the server";
  EXPECT_FALSE(ends.server->send(Bytes{1}));
}

TEST(Dtls, GarbageIsIgnoredAndALostFlightIsSentAgain) {
  Ends ends;
  // The server is never started in this test: received() alone drives it. Junk and an empty
  // datagram must leave it able to complete the handshake below.
  ends.server->received(Bytes(300, 0x16));
  ends.server->received(Bytes{});
  EXPECT_EQ(ends.server->state(), State::kHandshaking);
  ends.client->start();
  // Taking the datagrams empties the client's queue, so dropping the result is the loss.
  EXPECT_FALSE(ends.client->take_datagrams().empty());  // lost on the way
  const auto wait = ends.client->timeout();
  ASSERT_TRUE(wait);
  EXPECT_LE(*wait, std::chrono::seconds(1));
  // The extra 20 ms make sure the timer has run out when timed_out() is called, which queues the
  // flight again for pump().
  std::this_thread::sleep_for(*wait + std::chrono::milliseconds(20));
  ends.client->timed_out();
  ends.pump();
  EXPECT_EQ(ends.client->state(), State::kConnected) << ends.client->error();
  EXPECT_EQ(ends.server->state(), State::kConnected) << ends.server->error();
}

}  // namespace
