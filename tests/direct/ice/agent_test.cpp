// The ICE agent's life against its owner's: the library finishes closing an
// agent on its own thread, possibly after the owner and its context are gone.
// And in the lab, what a relay-only agent sends towards the other side.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "direct/ice/agent.hpp"
#include "support/lab.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Agents closed just before their owner's context is destroyed, as at the end
// of a session or of the program: the library's late close touches nothing of
// the owner (a strand of a destroyed context included).
TEST(IceAgent, FinishesClosingAfterItsOwnersContextIsGone) {
  direct::ice::Settings settings;
  settings.interfaces = {"127.0.0.1"};
  for (int round = 0; round < 20; ++round) {
    auto io = std::make_unique<asio::io_context>();
    {
      direct::ice::Agent agent(asio::make_strand(*io), settings, [](direct::ice::IceEvent) {});
      agent.gather();
    }
    io.reset();
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (direct::ice::Agent::alive() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(direct::ice::Agent::alive(), 0u);
}

// A relay-only agent that learns the other side's candidates before it gathers,
// as an answering one does, checks them through its relay only: the other side
// sees no datagram from the agent's own address (libnice pairs the host bases
// it finds after the remote candidates too, whose checks would give that
// address away and leave the other side waiting for answers that never come).
TEST(IceAgent, ARelayOnlyAnswererReachesTheOtherSideOnlyThroughItsRelay) {
  test::lab::Lab lab({"home", "peer"});
  const auto credentials = lab.credentials();
  direct::ice::Settings settings;
  settings.controlling = false;
  settings.relay_only = true;
  settings.relays.push_back({lab.turn().ipv4(), 3478, credentials.username, credentials.password});
  std::set<std::string> senders;
  test::run_task([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // The other side: a bare socket of the home, named as a host candidate.
    std::optional<asio::ip::udp::socket> home;
    {
      test::lab::Inside inside(lab.host("home"));
      home.emplace(executor,
                   asio::ip::udp::endpoint(asio::ip::make_address(lab.host("home").ipv4()), 0));
    }
    const std::string line = "a=candidate:1 1 udp 2130706431 " + lab.host("home").ipv4() + " " +
                             std::to_string(home->local_endpoint().port()) + " typ host";
    test::lab::Inside inside(lab.host("peer"));
    direct::ice::Agent agent(executor, settings, [](direct::ice::IceEvent) {});
    agent.set_remote({"homeufrag", "homepasswordhomepassword"}, {line});
    agent.gather();
    // Every datagram until the first check through coturn.
    asio::steady_timer deadline(executor, 20s);
    std::array<char, 2048> buffer{};
    asio::ip::udp::endpoint sender;
    for (;;) {
      const auto got =
          co_await (home->async_receive_from(asio::buffer(buffer), sender, asio::use_awaitable) ||
                    deadline.async_wait(asio::use_awaitable));
      if (got.index() == 1) break;
      senders.insert(sender.address().to_string());
      if (sender.address().to_string() == lab.turn().ipv4()) break;
    }
    agent.close();
  }());
  EXPECT_EQ(senders, std::set<std::string>{lab.turn().ipv4()});
}

}  // namespace
