/*
 * Cuts white space off both ends of a label and refuses one that is blank or too long. One pass
 * decodes each UTF-8 sequence to find the first and last that are not white space; a second counts
 * the characters between them.
 */
#include "auth/enroll.hpp"

#include <algorithm>
#include <cstdint>

namespace auth {
namespace {

// The code points with the Unicode White_Space property.
bool white_space(std::uint32_t code) {
  return (code >= 0x09 && code <= 0x0d) || code == 0x20 || code == 0x85 || code == 0xa0 ||
         code == 0x1680 || (code >= 0x2000 && code <= 0x200a) || code == 0x2028 || code == 0x2029 ||
         code == 0x202f || code == 0x205f || code == 0x3000;
}

// The length of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // Tested from the highest lead byte down; a stray continuation byte falls through to 2.
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  return 2;
}

std::uint32_t decode(std::string_view text, std::size_t at, std::size_t length) {
  static constexpr unsigned char kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  // U+3000 is e3 80 80: the lead gives 3, the next byte 0xc0, the last 0x3000.
  std::uint32_t code = static_cast<unsigned char>(text[at]) & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) {
    code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
  }
  return code;
}

}  // namespace

std::optional<std::string> trimmed_label(std::string_view text, std::size_t limit) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    // Clipped at the end of the text, so a truncated sequence is not read past it.
    const std::size_t length =
        std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
    if (!white_space(decode(text, at, length))) {
      begin = std::min(begin, at);
      end = at + length;
    }
    at += length;
  }
  // A blank or empty text leaves begin at its size and end at 0.
  if (begin >= end) return std::nullopt;
  std::size_t scalars = 0;
  for (std::size_t at = begin; at < end; ++at) {
    // Continuation bytes are skipped, so a two-byte letter counts once.
    if ((static_cast<unsigned char>(text[at]) & 0xc0) != 0x80) ++scalars;
  }
  if (scalars > limit) return std::nullopt;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace auth
