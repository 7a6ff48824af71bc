// Our own ICE agent, without sockets: two agents joined by an in-memory
// network under a test clock, and hand-made checks that must be refused.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "direct/ice/socket_agent.hpp"
#include "direct/ice/stun.hpp"

namespace {

namespace asio = boost::asio;
using direct::ice::Clock;
using direct::ice::Endpoint;
using direct::ice::Role;
using direct::ice::SocketAgent;
using direct::ice::StunMessage;
using Bytes = std::vector<std::uint8_t>;

Endpoint endpoint(const char* address, unsigned short port) {
  return {asio::ip::make_address(address), port};
}

// Two agents on one wire. Datagrams are delivered at once; `drop_to` loses
// what is sent towards one side.
struct Wire {
  // Test time moves only where the code moves it, so minutes of timers pass without sleeping. It
  // is declared before the agents because members are initialised in that order and both
  // constructors read it.
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  // These must equal the endpoints given to the agents in the constructor, since deliver() routes
  // by comparing against them.
  Endpoint a_address = endpoint("192.88.99.10", 40000);
  Endpoint b_address = endpoint("192.88.99.20", 50000);
  SocketAgent a;
  SocketAgent b;
  std::vector<Bytes> up_a;  // what a handed to the layer above
  std::vector<Bytes> up_b;
  std::set<Endpoint> drop_to;

  Wire(Role a_role, Role b_role)
      : a(a_role, endpoint("192.88.99.10", 40000), now),
        b(b_role, endpoint("192.88.99.20", 50000), now) {}

  // Hands each agent the other's credentials and candidates directly, not over the wire, so
  // `drop_to` has no effect on it.
  void exchange() {
    b.set_remote(a.local(), a.candidates(), now);
    a.set_remote(b.local(), b.candidates(), now);
  }

  // Passes datagrams back and forth until neither agent has more to send, all at the same test
  // time. What one side receives may make it queue an answer, so a single pass over both would
  // leave datagrams behind.
  void deliver() {
    for (bool moved = true; moved;) {
      moved = false;
      while (auto transmit = a.poll_transmit()) {
        moved = true;
        // The order of the conditions matters: a dropped datagram must never reach received(). A
        // datagram to an address that is neither agent's is lost in the same way. A true result
        // from received() means the bytes belong to the layer above.
        if (transmit->to == b_address && !drop_to.contains(b_address) &&
            b.received(a_address, transmit->bytes, now)) {
          up_b.push_back(transmit->bytes);
        }
      }
      while (auto transmit = b.poll_transmit()) {
        moved = true;
        if (transmit->to == a_address && !drop_to.contains(a_address) &&
            a.received(b_address, transmit->bytes, now)) {
          up_a.push_back(transmit->bytes);
        }
      }
    }
  }

  // Runs timers until `done` holds or `limit` of test time passed.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = now + limit;
    // Sends what is already queued before `done` is first asked.
    deliver();
    // The limit is compared before the clock jumps, so the last jump may end somewhat past it.
    while (!done() && now < end) {
      // Jumps to the earlier of the two deadlines, but never backwards. With now at 10 s and
      // deadlines at 9 s and 12 s the clock stays at 10 s and the overdue timer runs.
      now = std::max(now, std::min(a.timeout(), b.timeout()));
      a.handle_timeout(now);
      b.handle_timeout(now);
      deliver();
    }
    // Asked again because the last delivery may have met the condition just as the time ran out.
    return done();
  }
};

bool connected(const SocketAgent& agent) {
  return agent.state() == SocketAgent::State::kConnected;
}

TEST(SocketAgent, ConnectsNominatesAndCarriesDatagramsEitherWay) {
  Wire wire(Role::kControlling, Role::kControlled);
  wire.exchange();
  ASSERT_TRUE(wire.run_until([&] { return connected(wire.a) && connected(wire.b); },
                             std::chrono::seconds(5)));
  EXPECT_EQ(wire.a.selected(), wire.b_address);
  EXPECT_EQ(wire.b.selected(), wire.a_address);
  // The first byte tells the protocols apart on a shared socket: DTLS records start with 20 to 63,
  // STUN messages with 0 to 3.
  const Bytes dtls = {22, 254, 253, 0, 1, 2};
  ASSERT_TRUE(wire.a.send(dtls));
  ASSERT_TRUE(wire.b.send(dtls));
  wire.deliver();
  // Comparing the whole list also shows that none of the STUN checks exchanged while connecting
  // were handed up.
  EXPECT_EQ(wire.up_b, std::vector<Bytes>{dtls});
  EXPECT_EQ(wire.up_a, std::vector<Bytes>{dtls});
  EXPECT_EQ(wire.a.refused() + wire.b.refused(), 0u);
}

TEST(SocketAgent, SettlesARoleConflictEitherWay) {
  for (const Role role : {Role::kControlling, Role::kControlled}) {
    SCOPED_TRACE(role == Role::kControlling ? "both controlling" : "both controlled");
    Wire wire(role, role);
    wire.exchange();
    ASSERT_TRUE(wire.run_until([&] { return connected(wire.a) && connected(wire.b); },
                               std::chrono::seconds(10)));
    // Either agent may be the one that gives way, so only the difference in roles is checked.
    EXPECT_NE(wire.a.role(), wire.b.role());
    EXPECT_EQ(wire.a.selected(), wire.b_address);
  }
}

TEST(SocketAgent, LearnsAPeerReflexiveAddressFromAnAuthenticatedCheck) {
  // b's only candidate is wrong; a's check from its real address teaches b
  // where a is, and b's triggered check answers it.
  Wire wire(Role::kControlling, Role::kControlled);
  // b gets a's true credentials, so it can authenticate a's checks, but nobody on the wire has the
  // address in the candidate and b's own checks to it are lost.
  wire.b.set_remote(wire.a.local(), {"a=candidate:1 1 udp 2130706431 192.88.99.99 9 typ host"},
                    wire.now);
  wire.a.set_remote(wire.b.local(), wire.b.candidates(), wire.now);
  ASSERT_TRUE(wire.run_until([&] { return connected(wire.a) && connected(wire.b); },
                             std::chrono::seconds(10)));
  EXPECT_EQ(wire.b.selected(), wire.a_address);
}

TEST(SocketAgent, SkipsCandidatesItCannotUse) {
  Wire wire(Role::kControlling, Role::kControlled);
  // The first five each have one thing that rules them out: IPv6 for an agent on IPv4, a relay
  // type, TCP, component 2 and port 0. The last is usable, and its "UDP" in capitals shows that
  // the transport is matched without regard to case.
  wire.a.set_remote(wire.b.local(),
                    {
                        "a=candidate:1 1 udp 2130706431 3fff::20 50000 typ host",
                        "a=candidate:1 1 udp 2130706431 192.88.99.30 3478 typ relay",
                        "a=candidate:1 1 tcp 2130706431 192.88.99.31 50000 typ host",
                        "a=candidate:1 2 udp 2130706431 192.88.99.32 50000 typ host",
                        "a=candidate:1 1 udp 2130706431 192.88.99.33 0 typ host",
                        "a=candidate:1 1 UDP 2130706431 192.88.99.20 50000 typ host",
                    },
                    wire.now);
  std::set<Endpoint> checked;
  // 40 steps of 50 ms make 2 s of test time. Nothing is delivered to b, so the set collects just
  // the destinations a chooses by itself.
  for (int step = 0; step < 40; ++step) {
    wire.now += std::chrono::milliseconds(50);
    wire.a.handle_timeout(wire.now);
    while (auto transmit = wire.a.poll_transmit()) checked.insert(transmit->to);
  }
  // Equality asks for both halves: the usable candidate was tried and the others never were.
  EXPECT_EQ(checked, std::set<Endpoint>{wire.b_address});
}

TEST(StunCodec, ReadsTheSampleRequestOfRfc5769) {
  // RFC 5769 2.1: a request with USERNAME "evtj:h6vY", password
  // "VOkJxbRl1RmTxUk/WvJxBt", MESSAGE-INTEGRITY and FINGERPRINT.
  const Bytes sample = {0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01,
                        0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10,
                        0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
                        0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
                        0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36,
                        0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
                        0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c,
                        0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
                        0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};
  const auto message = direct::ice::decode(sample);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->type, direct::ice::kBindingRequest);
  ASSERT_TRUE(message->find(direct::ice::kUsername));
  // The name has nine bytes and STUN pads values to a multiple of four, so the decoder must leave
  // off three bytes of padding.
  EXPECT_EQ(*message->find(direct::ice::kUsername), "evtj:h6vY");
  EXPECT_TRUE(direct::ice::fingerprint_valid(sample, *message));
  EXPECT_TRUE(direct::ice::integrity_valid(sample, *message, "VOkJxbRl1RmTxUk/WvJxBt"));
  // The password differs only in its last character, which is enough to change the whole HMAC.
  EXPECT_FALSE(direct::ice::integrity_valid(sample, *message, "VOkJxbRl1RmTxUk/WvJxBu"));

  // What we write reads back the same way.
  const Bytes written = direct::ice::encode(*message, "VOkJxbRl1RmTxUk/WvJxBt");
  const auto again = direct::ice::decode(written);
  ASSERT_TRUE(again);
  // The decoded attributes are compared instead of the raw bytes, which may differ in padding.
  EXPECT_EQ(again->attributes, message->attributes);
  EXPECT_TRUE(direct::ice::fingerprint_valid(written, *again));
  EXPECT_TRUE(direct::ice::integrity_valid(written, *again, "VOkJxbRl1RmTxUk/WvJxBt"));
}

// A Binding request as the peer would send it, with `pwd` for the integrity.
Bytes check(const SocketAgent& to, std::string_view pwd, const Endpoint& = {}) {
  StunMessage request;
  request.type = direct::ice::kBindingRequest;
  request.id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // ICE puts the receiver's fragment first and the sender's second. Taking it from the agent under
  // test makes the name right, so that only the password or later damage decides the outcome.
  request.attributes.emplace_back(direct::ice::kUsername, to.local().ufrag + ":peer");
  request.attributes.emplace_back(direct::ice::kPriority, std::string("\x6e\x7f\xff\xff", 4));
  // The sender claims the controlling role, so a controlled agent sees no role conflict and can
  // answer with success.
  request.attributes.emplace_back(direct::ice::kIceControlling, std::string(8, '\x01'));
  return direct::ice::encode(request, pwd);
}

TEST(SocketAgent, DropsChecksThatFailAuthentication) {
  struct Case {
    const char* name;
    std::function<Bytes(const SocketAgent&)> make;
  };
  // The last two start from a properly signed request and then flip one bit, so they fail for that
  // bit alone.
  const std::vector<Case> cases = {
      {"wrong password", [](const SocketAgent& agent) { return check(agent, "not-the-password"); }},
      {"no integrity", [](const SocketAgent& agent) { return check(agent, ""); }},
      {"broken fingerprint",
       [](const SocketAgent& agent) {
         Bytes bytes = check(agent, agent.local().pwd);
         // FINGERPRINT is the last attribute and lies outside what the integrity covers, so the
         // HMAC still holds and only the fingerprint is wrong.
         bytes.back() ^= 0x01;
         return bytes;
       }},
      {"changed after signing",
       [](const SocketAgent& agent) {
         Bytes bytes = check(agent, agent.local().pwd);
         // The STUN header takes 20 bytes and the attribute header 4, so the name starts at byte
         // 24 and this is its seventh character.
         bytes[30] ^= 0x01;  // inside USERNAME
         return bytes;
       }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Wire wire(Role::kControlled, Role::kControlled);
    EXPECT_FALSE(wire.b.received(wire.a_address, test.make(wire.b), wire.now));
    EXPECT_EQ(wire.b.refused(), 1u);
    // A refused check is met with silence, not with an error response.
    EXPECT_FALSE(wire.b.poll_transmit());
  }
  // The counterpart to the cases above: the same request with the right password is answered, even
  // though b has not been given a remote description.
  Wire wire(Role::kControlled, Role::kControlled);
  wire.b.received(wire.a_address, check(wire.b, wire.b.local().pwd), wire.now);
  const auto answer = wire.b.poll_transmit();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->to, wire.a_address);
  const auto response = direct::ice::decode(answer->bytes);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->type, direct::ice::kBindingSuccess);
  // The response is signed with the password that protected the request, which is the receiver's
  // own.
  EXPECT_TRUE(direct::ice::integrity_valid(answer->bytes, *response, wire.b.local().pwd));
  const std::string* mapped = response->find(direct::ice::kXorMappedAddress);
  ASSERT_TRUE(mapped);
  // The mapped address must be the source the datagram came from. Undoing the XOR takes the
  // transaction id, and `mapped` points into `response`, which has to stay alive.
  EXPECT_EQ(
      direct::ice::read_xor_address(
          {reinterpret_cast<const std::uint8_t*>(mapped->data()), mapped->size()}, response->id),
      wire.a_address);
}

TEST(SocketAgent, AFloodOfValidChecksStaysWithinItsLimits) {
  Wire wire(Role::kControlled, Role::kControlling);
  // b knows the credentials but no candidates, so any address it goes on to check was learnt from
  // the flood.
  wire.b.set_remote(wire.a.local(), {}, wire.now);
  // The source address is not part of the signed message, so one encoded request stays valid from
  // every port.
  const Bytes request = check(wire.b, wire.b.local().pwd);
  // 20000 is below 60000, so the ports run from 1024 to 21023 without repeating and each request
  // comes from a new address.
  for (int i = 0; i < 20000; ++i) {
    const Endpoint from(asio::ip::make_address("192.88.99.50"),
                        static_cast<unsigned short>(1024 + i % 60000));
    wire.b.received(from, request, wire.now);
  }
  std::size_t queued = 0;
  while (wire.b.poll_transmit()) ++queued;
  EXPECT_LE(queued, SocketAgent::kQueueLimit);
  std::set<Endpoint> checked;
  // 400 steps of 50 ms give 20 s for checks to go out, so the number of distinct destinations
  // shows how many remote addresses were kept.
  for (int step = 0; step < 400; ++step) {
    wire.now += std::chrono::milliseconds(50);
    wire.b.handle_timeout(wire.now);
    while (auto transmit = wire.b.poll_transmit()) checked.insert(transmit->to);
  }
  EXPECT_LE(checked.size(), SocketAgent::kRemoteLimit);
}

TEST(SocketAgent, HandsUpOnlyDatagramsFromAddressesThatPassedAChecks) {
  Wire wire(Role::kControlling, Role::kControlled);
  const Bytes dtls = {22, 254, 253};
  // Nothing has been checked yet, so even the address that will later be good is turned away.
  EXPECT_FALSE(wire.b.received(wire.a_address, dtls, wire.now));
  wire.exchange();
  ASSERT_TRUE(wire.run_until([&] { return connected(wire.b); }, std::chrono::seconds(5)));
  EXPECT_TRUE(wire.b.received(wire.a_address, dtls, wire.now));
  // The port is the same as a's and only the address differs, so the full endpoint must match.
  EXPECT_FALSE(wire.b.received(endpoint("192.88.99.77", 40000), dtls, wire.now));
}

TEST(SocketAgent, LosesConsentWhenThePeerFallsSilent) {
  Wire wire(Role::kControlling, Role::kControlled);
  wire.exchange();
  ASSERT_TRUE(wire.run_until([&] { return connected(wire.a) && connected(wire.b); },
                             std::chrono::seconds(5)));
  // Answers keep consent for much longer than its lifetime.
  EXPECT_FALSE(wire.run_until([&] { return wire.a.state() == SocketAgent::State::kFailed; },
                              std::chrono::seconds(60)));
  // Only the way towards a is cut. Its checks still reach b, but the answers are lost, and answers
  // are what keeps a's consent.
  wire.drop_to = {wire.a_address};
  const auto lost = wire.now;
  ASSERT_TRUE(wire.run_until([&] { return wire.a.state() == SocketAgent::State::kFailed; },
                             std::chrono::seconds(60)));
  EXPECT_GE(wire.now - lost, std::chrono::seconds(23));  // the last answer came up to 6 s before
  // With a lifetime of 30 s, consent ends 24 to 30 s after the cut; both bounds leave one second
  // to spare.
  EXPECT_LE(wire.now - lost, std::chrono::seconds(31));
  EXPECT_FALSE(wire.a.send(Bytes{22}));
  // Failed with checks still unanswered, it asks to be woken only later on,
  // never at a time already past.
  for (const auto& agent : {&wire.a, &wire.b}) {
    const auto later = wire.now + std::chrono::seconds(10);
    agent->handle_timeout(later);
    // The deadline must lie strictly ahead. A loop like run_until would otherwise stay at the same
    // time and never end.
    EXPECT_GT(agent->timeout(), later);
  }
}

TEST(SocketAgent, FailsWhenNoPairAnswers) {
  Wire wire(Role::kControlling, Role::kControlled);
  wire.exchange();
  // Both directions are cut after the descriptions were exchanged, so a has a pair to check but
  // can get no answer and must give up by itself.
  wire.drop_to = {wire.a_address, wire.b_address};
  ASSERT_TRUE(wire.run_until([&] { return wire.a.state() == SocketAgent::State::kFailed; },
                             std::chrono::seconds(30)));
}

}  // namespace
