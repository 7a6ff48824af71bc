/*
 * Tests, repairs, folds and cuts text passed as byte views, keeping no state between calls. The
 * UTF-8 functions build on each other: lossy_utf8() copies text that passes valid_utf8() and
 * repairs the rest, while unicode_lower() sends pure ASCII to ascii_lower() and repairs other text
 * before ICU converts it. Changed text comes back as a new string, but first_characters() returns
 * a view into the caller's memory.
 */
#include "core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace core {

bool valid_utf8(std::string_view text) {
  // Most text checked here is ASCII (ids, names): eight bytes without a high bit
  // are eight whole characters, so the decoder starts at the first word with one.
  std::size_t start = 0;
  while (start + sizeof(std::uint64_t) <= text.size()) {
    std::uint64_t word = 0;
    // Copied rather than read through a cast pointer: the text may start at any address, and an
    // unaligned read as a uint64_t would be undefined.
    std::memcpy(&word, text.data() + start, sizeof word);
    if ((word & 0x8080808080808080u) != 0) break;
    start += sizeof word;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  // The bytes skipped are all ASCII, so `start` is the first byte of a character and decoding
  // never begins inside a sequence. A tail shorter than eight bytes is decoded here too.
  for (auto index = static_cast<std::int32_t>(start); index < length;) {
    UChar32 code_point = 0;
    U8_NEXT(bytes, index, length, code_point);
    if (code_point < 0) return false;
  }
  return true;
}

bool visible_ascii(std::string_view text) {
  const auto visible = [](unsigned char byte) {
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
  };
  // A word of eight bytes at a time: one with no byte under 0x20 and none over
  // 0x7e is visible as a whole; only a word with a tab, or a fault, is looked at
  // byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  std::size_t at = 0;
  for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, sizeof word);
    // Subtracting 0x20 sets the high bit of a byte below it: a tab gives 0x09 - 0x20 = 0xe9, 'A'
    // gives 0x21. The next line catches 0x7f (plus one is 0x80) but not 0x7e. A borrow or carry
    // can flag a good neighbour as well, which only costs the byte loop; a bad byte never goes
    // unflagged in its word.
    const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
    const std::uint64_t above_tilde = ((word + kOnes) | word) & kHighs;
    if ((below_space | above_tilde) == 0) continue;
    for (std::size_t i = at; i < at + sizeof word; ++i) {
      if (!visible(static_cast<unsigned char>(text[i]))) return false;
    }
  }
  for (; at < text.size(); ++at) {
    if (!visible(static_cast<unsigned char>(text[at]))) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::string text;
  text.reserve(bytes.size() + 8);
  for (std::int32_t index = 0; index < length;) {
    const std::int32_t start = index;
    UChar32 code_point = 0;
    // U8_NEXT moves `index` past an ill-formed part as well, so the loop always advances: the
    // bytes E2 82 followed by 'b' give one U+FFFD and then 'b'.
    U8_NEXT(data, index, length, code_point);
    if (code_point < 0) {
      text += "\xEF\xBF\xBD";
    } else {
      text.append(
          bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
    }
  }
  return text;
}

std::string unicode_lower(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return ascii_lower(text);
  const std::string valid = lossy_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t units = 0;
  // This pass only measures: with no buffer ICU reports an overflow and leaves the length in
  // `units`, so that one error is the expected answer. Any other failure returns the repaired
  // text, not lowered.
  u_strFromUTF8(nullptr, 0, &units, valid.data(), static_cast<std::int32_t>(valid.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return valid;
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), units, nullptr, valid.data(), static_cast<std::int32_t>(valid.size()),
                &status);
  if (U_FAILURE(status)) return valid;
  // Lowering can lengthen the text (İ becomes i and a combining dot).
  std::u16string lowered(wide.size() * 3 + 4, u'\0');
  status = U_ZERO_ERROR;
  const std::int32_t lowered_units =
      u_strToLower(lowered.data(), static_cast<std::int32_t>(lowered.size()), wide.data(),
                   static_cast<std::int32_t>(wide.size()), "", &status);
  if (U_FAILURE(status)) return valid;
  // A UTF-16 unit takes at most three UTF-8 bytes (a surrogate pair takes four for its two units),
  // so the result fits and resize() cuts the excess.
  std::string out(static_cast<std::size_t>(lowered_units) * 3, '\0');
  std::int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &bytes, lowered.data(),
              lowered_units, &status);
  if (U_FAILURE(status)) return valid;
  out.resize(static_cast<std::size_t>(bytes));
  return out;
}

// Steps over whole sequences: for "Über" and a count of 2 it passes two bytes and then one, and
// cuts at byte 3. The result is valid only as long as the memory behind `text`.
std::string_view first_characters(std::string_view text, std::size_t count) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t index = 0;
  for (std::size_t taken = 0; taken < count && index < length; ++taken) {
    U8_FWD_1(data, index, length);
  }
  return text.substr(0, static_cast<std::size_t>(index));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

int nocase_compare(std::string_view left, std::string_view right) {
  // Folding to lower case decides the order against the signs between 'Z' and 'a': "Z" counts as
  // 0x7a and sorts after "_" (0x5f). The unsigned result puts bytes from 0x80 up after ASCII.
  const auto fold = [](char c) {
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  };
  const std::size_t shorter = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < shorter; ++i) {
    const int a = fold(left[i]);
    const int b = fold(right[i]);
    if (a != b) return a - b;
    if (a == 0) return 0;  // both end here, as C strings
  }
  return left.size() < right.size() ? -1 : left.size() > right.size() ? 1 : 0;
}

std::optional<std::string> uuid_text(std::string_view text) {
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (c >= 'A' && c <= 'F') {
      digits.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      digits.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  // Exactly 32 digits are held here, from 32 characters or from 36 less the four hyphens, so no
  // substr() starts past the end.
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20, 12);
}

// Tests the characters only, not their number: empty text passes, so a caller that needs a fixed
// length must check it as well.
bool lowercase_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace core
