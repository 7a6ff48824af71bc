#include <gtest/gtest.h>

#include <string>

#include "core/text.hpp"

namespace {

TEST(Text, LossyUtf8ReplacesEachIllFormedSequence) {
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"valid text unchanged", "Über", "Über"},
      {"latin-1 bytes", "caf\xE9", "caf\xEF\xBF\xBD"},
      {"a character cut at the end", "ab\xE2\x82", "ab\xEF\xBF\xBD"},
      {"a lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      {"a surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::lossy_utf8(c.bytes), c.text);
  }
}

TEST(Text, UnicodeLowerUsesTheFullMapping) {
  const struct {
    const char* text;
    const char* lowered;
  } cases[] = {
      {"IMG_0001.JPG", "img_0001.jpg"},
      {"Über Foto", "über foto"},
      {"ÀÉÎ ΣΑΣ", "àéî σας"},
      {"İ", "i\xCC\x87"},
      {"%_\\", "%_\\"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(core::unicode_lower(c.text), c.lowered);
  }
}

TEST(Text, FirstCharactersCountsCodePoints) {
  EXPECT_EQ(core::first_characters("Übersee", 2), "Üb");
  EXPECT_EQ(core::first_characters("ab", 5), "ab");
  EXPECT_EQ(core::first_characters(std::string(600, 'a'), 512).size(), 512u);
}

}  // namespace
