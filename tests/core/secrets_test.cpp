/*
 * Checks random tokens, new UUIDs, digests, exact string comparison and the reading of a session
 * token from a Cookie header. The session-key test takes its expected values from core::session_id
 * and core::digest, so it relies on the earlier tests having proved those two. Its headers run in
 * order on one thread, because the point is what one request leaves behind for the next.
 */
#include "core/secrets.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/text.hpp"

namespace {

TEST(Secrets, RandomIsFreshLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string token = core::random();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // insert() reports false in second when the value is already there, so a repeat among the
    // fifty tokens fails here.
    EXPECT_TRUE(seen.insert(token).second);
  }
}

TEST(Secrets, NewUuidIsRandomVersionFour) {
  const std::string uuid = core::new_uuid();
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(core::uuid_text(uuid), uuid);
  // Index 14 starts the third group (8 digits, hyphen, 4 digits, hyphen) and holds the version.
  // Index 19 starts the fourth, whose top bits 10 allow 8, 9, a or b.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  EXPECT_NE(core::new_uuid(), uuid);
}

TEST(Secrets, DigestAndMatches) {
  EXPECT_EQ(core::digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(core::digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(core::matches("secret", "secret"));
  EXPECT_FALSE(core::matches("secret", "Secret"));
  EXPECT_FALSE(core::matches("secret", "secret "));
}

TEST(Secrets, SessionIdFromCookieHeader) {
  struct Case {
    const char* name;
    std::optional<std::string_view> header;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"no header", std::nullopt, std::nullopt},
      {"first matching piece wins", "other=1; vorlin_session=A; __Host-vorlin_session=B", "A"},
      {"device cookie with spaces", "  __Host-vorlin_session=tok  ", "tok"},
      {"prefix must start the piece", "xvorlin_session=A", std::nullopt},
      {"byte above 0x7e spoils all", "vorlin_session=A; x=\xc3\xa9", std::nullopt},
      {"empty token", "vorlin_session=", ""},
      {"tab allowed", "a=b;\tvorlin_session=T", "T"},
      {"case-sensitive name", "Vorlin_session=A", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(core::session_id(test.header), test.expected);
  }
}

// Each thread keeps the last token it digested: a request with another token,
// one that only starts the same, or none, must never get the kept key.
TEST(Secrets, SessionKeyFollowsTheTokenOfEachRequest) {
  const std::optional<std::string_view> headers[] = {
      "vorlin_session=A",  "vorlin_session=A", "__Host-vorlin_session=B",
      "vorlin_session=AB", "vorlin_session=A", "vorlin_session=",
      std::nullopt,        "vorlin_session=A",
  };
  for (const auto& header : headers) {
    SCOPED_TRACE(header.value_or("(none)"));
    const auto token = core::session_id(header);
    // An empty token still has a key, the digest of ""; a missing header gives an empty string.
    EXPECT_EQ(core::session_key(header), token ? core::digest(*token) : std::string());
  }
}

}  // namespace
