#include "core/recent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every pair below is 10 bytes: a 1-byte key and a 9-byte value.
std::string value(char letter) {
  return std::string(9, letter);
}

TEST(RecentBytes, KeepsWithinTheBoundDroppingTheLeastRecentlyUsed) {
  core::RecentBytes recent(30);
  recent.keep("a", value('a'));
  recent.keep("b", value('b'));
  recent.keep("c", value('c'));
  EXPECT_EQ(recent.bytes(), 30u);

  // Finding "a" makes it the most recent, so "b" is the one that goes.
  EXPECT_EQ(recent.find("a"), value('a'));
  recent.keep("d", value('d'));
  EXPECT_EQ(recent.bytes(), 30u);
  EXPECT_FALSE(recent.find("b"));
  EXPECT_EQ(recent.find("a"), value('a'));
  EXPECT_EQ(recent.find("c"), value('c'));
  EXPECT_EQ(recent.find("d"), value('d'));

  // A larger value makes room for itself; replacing a key counts it once.
  recent.keep("e", std::string(19, 'e'));
  EXPECT_EQ(recent.bytes(), 30u);
  EXPECT_FALSE(recent.find("a"));
  EXPECT_FALSE(recent.find("c"));
  recent.keep("e", value('E'));
  EXPECT_EQ(recent.find("e"), value('E'));
  EXPECT_EQ(recent.bytes(), 20u);
}

TEST(RecentBytes, APairLargerThanTheBoundIsNotKeptAndDropsItsOldValue) {
  core::RecentBytes recent(30);
  recent.keep("a", value('a'));
  recent.keep("b", value('b'));
  recent.keep("a", std::string(30, 'x'));
  EXPECT_FALSE(recent.find("a"));
  EXPECT_EQ(recent.find("b"), value('b'));
  EXPECT_EQ(recent.bytes(), 10u);
}

}  // namespace
