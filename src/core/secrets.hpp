#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace core {

// 32 bytes from a per-thread generator seeded by the OS, as 64 lowercase hex characters.
std::string random();

// A new random (version 4) UUID, lower-case and hyphenated.
std::string new_uuid();

// SHA-256 of the bytes as 64 lowercase hex characters.
std::string digest(std::string_view bytes);

// Raw 32-byte SHA-256.
std::string sha256(std::string_view bytes);

// Lowercase hex of arbitrary bytes.
std::string hex(std::string_view bytes);

// Compares two secrets by the SHA-256 of both, in constant time.
bool matches(std::string_view left, std::string_view right);

// The session token from a Cookie header value: "__Host-vorlin_session=" or
// "vorlin_session=", the first matching piece wins. Nothing when the header holds
// bytes outside visible ASCII and tab.
std::optional<std::string> session_id(std::optional<std::string_view> cookie_header);
// The same, as a view into `cookie_header`.
std::optional<std::string_view> session_token(std::optional<std::string_view> cookie_header);
// The key a session is kept under, the digest of its token; empty when the
// header holds no token. A client sends the same token with each request, so
// every thread keeps the last token it digested and that digest.
std::string session_key(std::optional<std::string_view> cookie_header);

}  // namespace core
