// The ICE agent's life against its owner's: the library finishes closing an
// agent on its own thread, possibly after the owner and its context are gone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "direct/ice/agent.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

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

}  // namespace
