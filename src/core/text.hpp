#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool valid_utf8(std::string_view text);

// Whether every byte is visible ASCII (0x20 to 0x7e) or a tab, as a header's
// value must be wherever it decides who may do what.
bool visible_ascii(std::string_view text);

// The bytes as UTF-8 with every ill-formed sequence (its maximal part) replaced by
// U+FFFD; valid text is returned unchanged.
std::string lossy_utf8(std::string_view bytes);

// The full Unicode lower-case mapping of UTF-8 text ("Über" becomes "über").
// Ill-formed bytes become U+FFFD first.
std::string unicode_lower(std::string_view text);

// The first `count` code points of valid UTF-8 text (all of it when shorter).
std::string_view first_characters(std::string_view text, std::size_t count);

// The text with the ASCII letters A-Z in lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);
// The text with the ASCII letters a-z in upper case; other bytes unchanged.
std::string ascii_upper(std::string_view text);
// SQLite's NOCASE collation: ASCII letters folded, compared up to the shorter
// length or a NUL byte, then by length. Negative, zero or positive.
int nocase_compare(std::string_view left, std::string_view right);
// Whether every character is a digit or a lower-case letter a to f.
bool lowercase_hex(std::string_view text);

// A UUID written as 32 hex digits or hyphenated (8-4-4-4-12), in lower-case
// hyphenated form; nothing for any other text.
std::optional<std::string> uuid_text(std::string_view text);

}  // namespace core
