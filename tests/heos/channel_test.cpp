/*
 * Checks address parsing, the private address rule, value escaping and message splitting with
 * tables of inputs, without opening a connection. The tests share no state, and each names its
 * current input in a trace so that a failure points to the row.
 */
#include "heos/channel.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HeosChannel, PrivateAddressRule) {
  struct Case {
    const char* address;
    bool accepted;
  };
  const Case cases[] = {
      {"10.0.0.1", true},       {"10.255.255.255", true},   {"172.16.0.1", true},
      {"172.31.255.255", true}, {"192.168.0.1", true},      {"169.254.10.10", true},
      {"172.15.0.1", false},    {"172.32.0.1", false},      {"8.8.8.8", false},
      {"127.0.0.1", false},     {"192.169.0.1", false},     {"169.253.0.1", false},
      {"0.0.0.0", false},       {"255.255.255.255", false}, {"11.0.0.1", false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.address);
    const auto address = heos::parse_address(item.address);
    ASSERT_TRUE(address);
    EXPECT_EQ(heos::private_address(*address), item.accepted);
  }
}

TEST(HeosChannel, DottedAddressSyntax) {
  for (const char* text : {"192.168.1.300", "10.0.0", "10.0.0.1.2", "010.0.0.1", "10.0.0.1 ",
                           " 10.0.0.1", "10..0.1", "a.b.c.d", "", "10.0.0.-1", "1000.0.0.1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(heos::parse_address(text));
  }
  EXPECT_EQ(heos::parse_address("0.10.100.255")->to_string(), "0.10.100.255");
}

TEST(HeosChannel, Escaped) {
  struct Case {
    const char* value;
    const char* expected;
  };
  // An already escaped %26 becomes %2526, so a value must be escaped exactly once. Slashes,
  // colons, spaces and question marks stay as they are.
  const Case cases[] = {
      {"a=b&c", "a%3Db%26c"},
      {"%26", "%2526"},
      {"100%", "100%25"},
      {"http://10.0.0.2:19474/cast/0123abcd/audio.mp3",
       "http://10.0.0.2:19474/cast/0123abcd/audio.mp3"},
      {"with space/and?query:colon", "with space/and?query:colon"},
      {"", ""},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.value);
    EXPECT_EQ(heos::escaped(item.value), item.expected);
  }
}

TEST(HeosChannel, MessageFields) {
  using Fields = std::map<std::string_view, std::string_view>;
  struct Case {
    const char* message;
    Fields expected;
  };
  // A part without an equals sign is dropped, the first equals sign splits, and the last of two
  // equal keys wins. Values stay escaped: %2B5 is not decoded.
  const Case cases[] = {
      {"pid=12&state=play", {{"pid", "12"}, {"state", "play"}}},
      {"flag&url=a=b=c&pid=1&pid=2", {{"url", "a=b=c"}, {"pid", "2"}}},
      {"", {}},
      {"&&=x&key=", {{"", "x"}, {"key", ""}}},
      {"cur_pos=%2B5", {{"cur_pos", "%2B5"}}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.message);
    EXPECT_EQ(heos::message_fields(item.message), item.expected);
  }
}

}  // namespace
