// Gathering and the probe run in the lab: two hosts with public test
// addresses of both families and coturn as the STUN server. The client offers
// IPv4 only, IPv6 only or both; the home answers what it was offered.
// A family without a STUN answer is recorded and left out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "direct/diagnostics.hpp"
#include "direct/direct.hpp"
#include "direct/ice/probe.hpp"
#include "support/lab.hpp"

namespace {

namespace asio = boost::asio;
using direct::ice::BoundPeer;
using direct::ice::VerifiedDescription;
using test::lab::Inside;

// Runs one coroutine to its end on the calling thread and returns its value. An exception thrown
// in the task comes out of get(), so a failed gather or probe run fails the test.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  // A run() that ends for lack of work leaves the context stopped, and one context serves several
  // calls here. Without the restart the next run() would return at once and get() would wait for
  // ever.
  io.restart();
  io.run();
  return result.get();
}

asio::awaitable<void> run_both(std::vector<BoundPeer> client, direct::diagnostics::Attempt ca,
                               std::vector<BoundPeer> home, direct::diagnostics::Attempt ha) {
  using namespace asio::experimental::awaitable_operators;
  // Both sides run interleaved on one thread, as each needs the other's packets for the handshake.
  // If one throws, the other is cancelled and the exception is passed on. The vectors came in by
  // value, so this coroutine owns the peers until both are done.
  co_await (direct::ice::run(std::move(client), ca) && direct::ice::run(std::move(home), ha));
}

TEST(ProbeLab, EachFamilyAloneAndBothCompleteTheExchangeAndAMissingFamilyIsRecorded) {
  test::lab::Lab lab({"home", "peer"});
  ::setenv("VORLIN_STUN_HOST", lab.turn().domain().c_str(), 1);
  struct Case {
    const char* name;
    bool ipv4;
    bool ipv6;
  };
  for (const Case test :
       {Case{"ipv4 only", true, false}, Case{"ipv6 only", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(test.name);
    asio::io_context io;
    // Fresh stores per case keep the counts checked below at 0 or 1 instead of adding up over the
    // cases.
    direct::diagnostics::Diagnostics client_store;
    direct::diagnostics::Diagnostics home_store;
    auto client_attempt = client_store.begin();
    auto home_attempt = home_store.begin();
    std::vector<BoundPeer> client;
    std::vector<BoundPeer> home;
    {
      // The block ends this Inside before the next host's is made, so each gather runs under its
      // own host alone.
      Inside inside(lab.host("peer"));
      client = run_on(io, direct::ice::gather(client_attempt, true));
    }
    {
      Inside inside(lab.host("home"));
      home = run_on(io, direct::ice::gather(home_attempt, false));
    }
    // Both families are gathered whatever is offered later, IPv4 at index 0 and IPv6 at index 1.
    ASSERT_EQ(client.size(), 2u);
    ASSERT_EQ(home.size(), 2u);
    EXPECT_EQ(home[0].public_endpoint.address().to_string(), lab.host("home").ipv4());
    EXPECT_EQ(home[1].public_endpoint.address().to_string(), lab.host("home").ipv6());

    std::vector<direct::ice::Description> offers;
    std::vector<BoundPeer> offering;
    for (auto& bound : client) {
      // With "ipv4 only" the IPv6 peer gives !false and is skipped; it stays in `client` and takes
      // no part in the run.
      if (bound.ipv6 ? !test.ipv6 : !test.ipv4) continue;
      // The offer is made before the move, since the peer is gone from `bound` afterwards.
      offers.push_back({bound.ipv6, bound.peer.public_description(bound.peer.offer())});
      offering.push_back(std::move(bound));
    }
    std::vector<direct::ice::Description> answers;
    std::vector<BoundPeer> answering;
    for (auto& bound : home) {
      for (const auto& offer : offers) {
        if (offer.ipv6 != bound.ipv6) continue;
        const auto verified = VerifiedDescription::from_authenticated_envelope(offer.sdp, false);
        answers.push_back(
            {bound.ipv6, bound.peer.public_description(bound.peer.answer_verified(verified))});
        // The peer has been moved away, so the search must stop here. Both lists run IPv4 first,
        // which makes answers[i] belong to offering[i].
        answering.push_back(std::move(bound));
        break;
      }
    }
    ASSERT_EQ(answers.size(), offers.size());
    for (std::size_t i = 0; i < offering.size(); ++i) {
      offering[i].peer.accept_verified(
          VerifiedDescription::from_authenticated_envelope(answers[i].sdp, true));
    }
    run_on(io, run_both(std::move(offering), client_attempt, std::move(answering), home_attempt));

    for (const auto& record : {client_attempt.record(), home_attempt.record()}) {
      EXPECT_EQ(record.stage, "ice_private_probe_verified");
      // Discovery holds for a family that was not offered too; only its handshake and candidate
      // counts stay at 0.
      EXPECT_TRUE(record.ipv4.discovered && record.ipv4.listener_ready);
      EXPECT_TRUE(record.ipv6.discovered && record.ipv6.listener_ready);
      EXPECT_EQ(record.ipv4.handshakes_completed, test.ipv4 ? 1u : 0u);
      EXPECT_EQ(record.ipv6.handshakes_completed, test.ipv6 ? 1u : 0u);
      EXPECT_EQ(record.ipv4.peer_candidates, test.ipv4 ? 1u : 0u);
      EXPECT_EQ(record.ipv6.peer_candidates, test.ipv6 ? 1u : 0u);
      const auto& used = test.ipv6 ? record.ipv6 : record.ipv4;
      EXPECT_GT(used.udp_sent, 0u);
      EXPECT_GT(used.udp_received, 0u);
    }
  }

  // A family whose STUN server cannot be reached is recorded, and the other
  // family is gathered alone.
  const auto& host = lab.host("home");
  ASSERT_EQ(host.run({"/usr/sbin/nft", "add", "table", "inet", "probe"}).status, 0);
  ASSERT_EQ(host.run({"/usr/sbin/nft", "add", "chain", "inet", "probe", "out",
                      "{ type filter hook output priority 0; policy accept; }"})
                .status,
            0);
  // `ip daddr` matches IPv4 packets only, so IPv6 requests to the STUN server still pass under the
  // accept policy.
  ASSERT_EQ(host.run({"/usr/sbin/nft", "add", "rule", "inet", "probe", "out", "ip", "daddr",
                      lab.turn().ipv4(), "udp", "dport", "3478", "drop"})
                .status,
            0);
  asio::io_context io;
  direct::diagnostics::Diagnostics store;
  auto attempt = store.begin();
  std::vector<BoundPeer> peers;
  {
    Inside inside(lab.host("home"));
    peers = run_on(io, direct::ice::gather(attempt, false));
  }
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers[0].ipv6);
  const auto record = attempt.record();
  EXPECT_FALSE(record.ipv4.discovered);
  EXPECT_TRUE(record.ipv4.discovery_error.has_value());
  EXPECT_TRUE(record.ipv6.discovered);
  ::unsetenv("VORLIN_STUN_HOST");
}

}  // namespace
