/*
 * Makes random identifiers and digests, and turns a Cookie header into the key of its session. Hex
 * text is the common form: random values, UUID digits and digests all pass through the same
 * encoder. For a session, the header is searched for a token, and the token's digest becomes the
 * key.
 */
#include "core/secrets.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace core {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* digit = out.data();
  for (const unsigned char byte : bytes) {
    *digit++ = kDigits[byte >> 4];
    *digit++ = kDigits[byte & 0x0f];
  }
  return out;
}

std::string random() {
  return hex(crypto::random_bytes(32));
}

std::string new_uuid() {
  std::string digits = random().substr(0, 32);
  const char variant = digits[16];
  // Turns the hex digit back into its value so that two random bits survive below the variant: 'e'
  // is 14, 14 & 3 is 2, and the digit becomes 'a'.
  const int nibble = variant >= 'a' ? variant - 'a' + 10 : variant - '0';
  digits[12] = '4';                 // version 4
  digits[16] = "89ab"[nibble & 3];  // RFC 4122 variant
  return *uuid_text(digits);
}

std::string sha256(std::string_view bytes) {
  return crypto::sha256(bytes);
}

std::string digest(std::string_view bytes) {
  return hex(sha256(bytes));
}

bool matches(std::string_view left, std::string_view right) {
  // Hashing first gives both sides 32 bytes, whatever the lengths of the inputs.
  return crypto::same_bytes(sha256(left), sha256(right));
}

std::optional<std::string> session_id(std::optional<std::string_view> cookie_header) {
  const auto token = session_token(cookie_header);
  if (!token) return std::nullopt;
  return std::string(*token);
}

std::optional<std::string_view> session_token(std::optional<std::string_view> cookie_header) {
  if (!cookie_header) return std::nullopt;
  const std::string_view value = *cookie_header;
  if (!visible_ascii(value)) return std::nullopt;
  static constexpr std::string_view kDevice = "__Host-vorlin_session=";
  static constexpr std::string_view kPassword = "vorlin_session=";
  std::size_t start = 0;
  // A start equal to the size, as after a trailing semicolon, yields one empty piece; after the
  // last piece start is size + 1 and the loop ends.
  while (start <= value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view piece = value.substr(start, end - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    // The returned view points into the header's bytes, so the caller must keep those alive while
    // using it.
    if (piece.starts_with(kDevice)) return piece.substr(kDevice.size());
    if (piece.starts_with(kPassword)) return piece.substr(kPassword.size());
    start = end + 1;
  }
  return std::nullopt;
}

std::string session_key(std::optional<std::string_view> cookie_header) {
  const auto token = session_token(cookie_header);
  if (!token) return std::string();
  struct Last {
    std::string token;
    std::string key;
  };
  // One copy per thread, so no lock is needed; an empty key means that nothing has been digested
  // yet.
  thread_local Last last;
  // The tokens are compared in constant time.
  if (last.key.empty() || !crypto::same_bytes(*token, last.token)) {
    last.key = digest(*token);
    last.token.assign(*token);
  }
  return last.key;
}

}  // namespace core
