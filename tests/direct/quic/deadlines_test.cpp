// The endpoint's deadline queue: the earliest deadline whatever the others,
// moves without duplicates, and items that leave for good.
#include "direct/quic/deadlines.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using direct::quic::Deadlines;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(QuicDeadlines, TheActiveItemComesFirstWhateverTheIdleOnes) {
  const Clock::time_point start{};
  Deadlines<std::string> deadlines;
  EXPECT_EQ(deadlines.next(), Clock::time_point::max());
  EXPECT_TRUE(deadlines.due(start + 1h).empty());

  // Many idle items far ahead, one active item near.
  for (int i = 0; i < 200; ++i)
    deadlines.schedule("idle" + std::to_string(i), start + 10s + i * 1ms);
  deadlines.schedule("active", start + 5ms);
  EXPECT_EQ(deadlines.size(), 201u);
  EXPECT_EQ(deadlines.next(), start + 5ms);
  EXPECT_EQ(deadlines.due(start + 5ms), std::vector<std::string>{"active"});
  EXPECT_TRUE(deadlines.due(start + 4ms).empty());

  // Moved earlier and later: one entry each time, and the order follows.
  deadlines.schedule("active", start + 1ms);
  EXPECT_EQ(deadlines.next(), start + 1ms);
  deadlines.schedule("active", start + 20s);
  EXPECT_EQ(deadlines.size(), 201u);
  EXPECT_EQ(deadlines.next(), start + 10s);
  EXPECT_EQ(deadlines.due(start + 10s + 1ms), (std::vector<std::string>{"idle0", "idle1"}));

  // An idle item that becomes due sooner overtakes the rest.
  deadlines.schedule("idle150", start + 2ms);
  EXPECT_EQ(deadlines.due(start + 2ms), std::vector<std::string>{"idle150"});
  EXPECT_EQ(deadlines.size(), 201u);
}

TEST(QuicDeadlines, ItemsWithoutADeadlineLeave) {
  const Clock::time_point start{};
  Deadlines<std::string> deadlines;
  deadlines.schedule("a", start + 1ms);
  deadlines.schedule("b", start + 1ms);
  deadlines.schedule("c", start + 2ms);
  // Equal deadlines are both kept, and both are due.
  EXPECT_EQ(deadlines.due(start + 1ms).size(), 2u);

  deadlines.remove("a");
  deadlines.schedule("b", Clock::time_point::max());
  deadlines.remove("never scheduled");
  EXPECT_EQ(deadlines.size(), 1u);
  EXPECT_EQ(deadlines.next(), start + 2ms);
  EXPECT_EQ(deadlines.due(start + 1h), std::vector<std::string>{"c"});

  // A removed item can come back.
  deadlines.schedule("a", start);
  EXPECT_EQ(deadlines.next(), start);
  deadlines.remove("a");
  deadlines.remove("c");
  EXPECT_EQ(deadlines.size(), 0u);
  EXPECT_EQ(deadlines.next(), Clock::time_point::max());
}

}  // namespace
