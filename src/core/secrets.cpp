#include "core/secrets.hpp"

#include <array>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace core {
namespace {

// OpenSSL's private generator is kept per thread and seeded from the OS random
// source, so concurrent callers do not contend.
void fill_random(unsigned char* data, std::size_t size) {
  if (RAND_priv_bytes(data, static_cast<int>(size)) != 1) {
    throw std::runtime_error("the system random source failed");
  }
}

}  // namespace

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

std::string random() {
  std::array<unsigned char, 32> bytes{};
  fill_random(bytes.data(), bytes.size());
  return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string sha256(std::string_view bytes) {
  std::string out(32, '\0');
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &length,
                 EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return out;
}

std::string digest(std::string_view bytes) {
  return hex(sha256(bytes));
}

bool matches(std::string_view left, std::string_view right) {
  const std::string a = sha256(left);
  const std::string b = sha256(right);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> session_id(std::optional<std::string_view> cookie_header) {
  if (!cookie_header) return std::nullopt;
  const std::string_view value = *cookie_header;
  for (unsigned char byte : value) {
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
  }
  static constexpr std::string_view kDevice = "__Host-vorlin_session=";
  static constexpr std::string_view kPassword = "vorlin_session=";
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view piece = value.substr(start, end - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (piece.starts_with(kDevice)) return std::string(piece.substr(kDevice.size()));
    if (piece.starts_with(kPassword)) return std::string(piece.substr(kPassword.size()));
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace core
