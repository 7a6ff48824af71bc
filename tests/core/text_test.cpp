/*
 * Checks the text helpers with tables of inputs and expected results: validating and repairing
 * UTF-8, checking for visible ASCII, changing case, cutting by characters and reading UUIDs. The
 * tables for the two checks place bytes at chosen offsets around eight-byte words, where a fast
 * path and a bytewise check meet. Each row's name or text goes into the failure message, since the
 * rows share one expectation.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/text.hpp"

namespace {

TEST(Text, ValidUtf8FindsABadByteAtAnyPlace) {
  // ASCII is skipped a word of eight bytes at a time: a bad byte or a character
  // is checked in the first word, across words and in the short tail.
  const std::string ascii(16, 'a');
  // The prefix length sets the offset: seven letters put the next byte at index 7, the last of the
  // first word, and eight put it at index 8. The two-byte character after seven letters thus lies
  // across both words.
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii of two whole words", ascii, true},
      {"ascii with a tail", ascii + "abc", true},
      {"a bad first byte", "\xFF" + ascii, false},
      {"a bad byte ending the first word", ascii.substr(0, 7) + "\xFF" + ascii, false},
      {"a bad byte starting the second word", ascii.substr(0, 8) + "\xFF" + ascii, false},
      {"a bad byte in the tail", ascii + "ab\x80", false},
      {"a character across two words", ascii.substr(0, 7) + "\xC3\x9C" + ascii, true},
      {"a character cut by the end", ascii + "\xE2\x82", false},
      {"an overlong form after ascii", ascii + "\xC0\xAF", false},
      {"a surrogate after ascii", ascii + "\xED\xA0\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::valid_utf8(c.text), c.valid);
  }
}

TEST(Text, VisibleAsciiRefusesAControlOrHighByteAnywhere) {
  // Words of eight bytes are checked whole; a tab sends its word to the byte
  // check, which must still pass it.
  const std::string visible = "abcdefgh ~!";
  // The visible text has eleven characters, one word and a tail of three, and includes both ends
  // of the range, space and tilde. The NUL case gives its length because a plain literal would end
  // at the NUL.
  const struct {
    const char* name;
    std::string text;
    bool visible;
  } cases[] = {
      {"empty", "", true},
      {"visible across a word and a tail", visible, true},
      {"a tab in the first word", "ab\tdefgh ~!", true},
      {"a tab in the tail", visible + "\t", true},
      {"a line feed in the first word", "abcdefg\n ~!", false},
      {"a NUL in the first word", std::string("abc\0efgh", 8), false},
      {"DEL in the first word", "\x7f" + visible, false},
      {"a high byte in the second word", visible + "abcde\x80gh", false},
      {"0xff in the tail", visible + "\xff", false},
      {"a unit separator in the tail", visible + "\x1f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::visible_ascii(c.text), c.visible);
  }
}

TEST(Text, LossyUtf8ReplacesEachIllFormedSequence) {
  // EF BF BD is U+FFFD, the replacement character. A cut but well-begun character gives one; the
  // surrogate gives three, because ED cannot be followed by A0 and so each byte is ill-formed by
  // itself.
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
  // The two characters take three bytes; counting bytes would return only the first.
  EXPECT_EQ(core::first_characters("Übersee", 2), "Üb");
  EXPECT_EQ(core::first_characters("ab", 5), "ab");
  EXPECT_EQ(core::first_characters(std::string(600, 'a'), 512).size(), 512u);
}

TEST(Text, UuidTextAcceptsTheTwoPlainSpellingsOnly) {
  const std::string canonical = "6f1c2a9e-4b7d-4c3e-9a1b-2d3e4f5a6b7c";
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"6f1c2a9e-4b7d-4c3e-9a1b-2d3e4f5a6b7c", true},
      {"6F1C2A9E-4B7D-4C3E-9A1B-2D3E4F5A6B7C", true},
      {"6f1c2a9e4b7d4c3e9a1b2d3e4f5a6b7c", true},
      {"6f1c2a9e4-b7d-4c3e-9a1b-2d3e4f5a6b7c", false},  // hyphen out of place
      {"6f1c2a9e-4b7d-4c3e-9a1b-2d3e4f5a6b7g", false},
      {"6f1c2a9e-4b7d-4c3e-9a1b-2d3e4f5a6b7", false},
      {"{6f1c2a9e-4b7d-4c3e-9a1b-2d3e4f5a6b7c}", false},
      {"6f1c2a9e-4b7d-4c3e-9a1b+2d3e4f5a6b7c", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto parsed = core::uuid_text(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.text;
    if (parsed) {
      // Each accepted spelling comes back as the same lowercase, hyphenated text, so callers can
      // compare the results directly.
      EXPECT_EQ(*parsed, canonical) << c.text;
    }
  }
  // Only a to z change; the bytes of é stay as they are.
  EXPECT_EQ(core::ascii_upper("mp3.Flac-é"), "MP3.FLAC-é");
}

}  // namespace
