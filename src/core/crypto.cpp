/*
 * Wraps OpenSSL for digests, random bytes, text encodings, P-256 and RSA keys, signatures and
 * certificates. Raw OpenSSL pointers are handed to owning types soon after they are made, so early
 * returns and throws release them. Library failures throw Error through fail or library_error,
 * while the functions that return an optional answer nothing for malformed input. OpenSSL keeps
 * its errors in a queue per thread; code that expects a failure clears that queue, so that old
 * entries don't end up in a later message.
 */
#include "core/crypto.hpp"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace core::crypto {

// Appends this thread's queued OpenSSL errors to the text, oldest first, and empties the queue as
// it does so. Call it right after the failing call, before other OpenSSL work adds entries.
std::string library_error(std::string_view what) {
  std::string text(what);
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text += ": ";
    text += buffer.data();
  }
  return text;
}

namespace {

// The free function is a template argument, so the smart pointers below store no function pointer
// and can't be paired with the wrong one at run time.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* pointer) const { Free(pointer); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Number = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

[[noreturn]] void fail(std::string_view what) {
  throw Error(library_error(what));
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The data belongs to the BIO, so it is copied out before the caller's BIO goes away.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Bio memory_bio() {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) fail("BIO_new");
  return bio;
}

// The BIO reads the caller's memory in place without copying it, so the text must outlive the
// returned Bio.
Bio reader_bio(std::string_view text) {
  if (text.size() > INT_MAX) throw Error("input too large");
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) fail("BIO_new_mem_buf");
  return bio;
}

// Answers nothing when the key has no such parameter or its value doesn't fit the 80-byte buffer.
// Both are ordinary answers here, so the error queue is cleared.
std::optional<std::string> utf8_param(const Key& key, const char* name) {
  std::array<char, 80> buffer{};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), name, buffer.data(), buffer.size(), &length) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return std::string(buffer.data(), length);
}

// Tells two failures apart: if the import can't be set up it throws, and if OpenSSL rejects the
// parameters it returns an empty Key, which the callers turn into nullopt.
Key key_from_params(const char* type, OSSL_PARAM* params) {
  KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1) fail("EVP_PKEY_fromdata_init");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    ERR_clear_error();
    return Key();
  }
  return Key(raw);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A character's position is its six-bit value, so the same table serves encoding by index and
// decoding by search.
constexpr std::string_view kBase64url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// SHA-256 fetched from the default provider once: a digest named by
// EVP_sha256() is fetched again at every use, under the provider store's lock,
// which every request's session digest would take.
const EVP_MD* sha256_digest() {
  // Fetched on first use, which the language makes safe between threads, and kept for the life of
  // the process. If the fetch fails, the null result is kept too and later calls use EVP_sha256().
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

// The new object takes over the caller's reference along with the function that frees it, so the
// caller must not free the pointer itself.
Key::Key(evp_pkey_st* key) : key_(key, EVP_PKEY_free) {}
Certificate::Certificate(x509_st* certificate) : certificate_(certificate, X509_free) {}

std::string random_bytes(std::size_t size) {
  std::string out(size, '\0');
  // The size is tested first because OpenSSL takes an int; the cast on the next line is reached
  // only when it fits.
  if (size > INT_MAX ||
      RAND_priv_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) != 1) {
    fail("RAND_priv_bytes");
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  // One context per thread, set up again for each digest: a new context would
  // allocate the context and the provider's state at every call, and every
  // request digests its session token.
  thread_local const DigestContext context(EVP_MD_CTX_new());
  if (!context) fail("EVP_MD_CTX_new");
  std::string out(32, '\0');
  unsigned int length = 0;
  // Initialising again discards whatever the previous digest on this thread left in the context,
  // even one that failed halfway.
  if (EVP_DigestInit_ex2(context.get(), sha256_digest(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length) !=
          1) {
    fail("EVP_Digest");
  }
  return out;
}

// Returns the 20 raw bytes of the MAC; a result of another length counts as a failure.
std::string hmac_sha1(std::string_view key, std::string_view message) {
  std::string out(20, '\0');
  std::size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                reinterpret_cast<unsigned char*>(out.data()), out.size(), &length) == nullptr ||
      length != out.size()) {
    fail("EVP_Q_mac");
  }
  return out;
}

// Compares without revealing through its running time where two equally long texts differ. Unequal
// lengths return at once, so only the length can show.
bool same_bytes(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  // Every byte is read, eight at a time. The empty asm hides the running
  // difference from the compiler, so it cannot stop at the first one it sees.
  std::uint64_t difference = 0;
  std::size_t at = 0;
  // A 20-byte input takes two rounds here and leaves 4 bytes for the loop below. memcpy is used
  // because the text need not be aligned for 64-bit reads.
  for (; at + 8 <= left.size(); at += 8) {
    std::uint64_t one = 0;
    std::uint64_t other = 0;
    std::memcpy(&one, left.data() + at, 8);
    std::memcpy(&other, right.data() + at, 8);
    // XOR gives zero only for equal parts, and OR keeps a difference once found, so one comparison
    // at the end settles it.
    difference |= one ^ other;
    __asm__("" : "+r"(difference));
  }
  for (; at < left.size(); ++at) {
    difference |= static_cast<unsigned char>(left[at] ^ right[at]);
    __asm__("" : "+r"(difference));
  }
  return difference == 0;
}

// Accepts both letter cases; 4a gives 4 * 16 + 10 = 74. Empty text gives an empty string rather
// than nullopt.
std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

std::string base64url(std::string_view bytes) {
  std::string out;
  // The unpadded length, rounded up: 1, 2 and 3 bytes need 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    // Older bits are shifted out at the top, which is harmless because they were already written;
    // only the low bits, counted by bits, are still pending.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kBase64url[(buffer >> bits) & 0x3f]);
    }
  }
  // The last bits are filled up with zeros on the right. The single byte ff first gives 63, an
  // underscore, then its remaining bits 11 become 110000, which is 48 or w, so the result is _w.
  if (bits > 0) out.push_back(kBase64url[(buffer << (6 - bits)) & 0x3f]);
  return out;
}

// Reverses base64url and takes only what that function could have written. Padding signs are not
// in the alphabet and are refused. _w gives the byte ff with four zero bits left over, while _x
// leaves 0001 and is refused.
std::optional<std::string> from_base64url(std::string_view text) {
  // A length of 1 modulo 4 cannot come from whole bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const auto value = kBase64url.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, so that every byte string has one spelling.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Reads a DER SubjectPublicKeyInfo that must fill the input exactly.
std::optional<Key> public_key_from_der(std::string_view der) {
  if (der.size() > INT_MAX) return std::nullopt;
  const unsigned char* cursor = bytes_of(der);
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
  ERR_clear_error();
  if (raw == nullptr) return std::nullopt;
  Key key(raw);
  // d2i_PUBKEY moves the cursor past what it read and doesn't mind bytes behind it. Refusing those
  // keeps one key from being accepted under many different inputs. The Key already owns the
  // pointer, so this return frees it.
  if (cursor != bytes_of(der) + der.size()) return std::nullopt;
  return key;
}

// Remembers parsed keys by their DER text, so a repeated sign-in skips the parsing. Input that
// does not parse is not remembered.
std::optional<Key> stored_public_key(std::string_view der) {
  // A handful of devices sign in; the bound only matters against churn.
  constexpr std::size_t kKept = 64;
  static std::mutex mutex;
  static std::unordered_map<std::string, Key> kept;
  {
    std::lock_guard lock(mutex);
    if (auto found = kept.find(std::string(der)); found != kept.end()) return found->second;
  }
  // Parsing runs outside the lock, so a slow key doesn't hold up other threads. Two threads may
  // then parse the same text; emplace keeps the first result and each caller still returns its
  // own.
  auto key = public_key_from_der(der);
  if (!key) return key;
  std::lock_guard lock(mutex);
  // With 64 keys held, the next new one empties the map and ends up alone in it. Callers have
  // their own copies, so clearing takes nothing away from them.
  if (kept.size() >= kKept) kept.clear();
  kept.emplace(std::string(der), *key);
  return key;
}

std::string public_key_der(const Key& key) {
  // Starting from null makes OpenSSL allocate the buffer, which is why it has to go back through
  // OPENSSL_free.
  unsigned char* out = nullptr;
  const int length = i2d_PUBKEY(key.get(), &out);
  if (length <= 0) fail("i2d_PUBKEY");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return der;
}

bool is_named_p256(const Key& key) {
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return false;
  // A curve spelled out by explicit parameters may equal P-256 numerically; only
  // the named form is accepted, so that every key has one encoding.
  const auto encoding = utf8_param(key, OSSL_PKEY_PARAM_EC_ENCODING);
  if (!encoding || *encoding != OSSL_PKEY_EC_ENCODING_GROUP) return false;
  const auto group = utf8_param(key, OSSL_PKEY_PARAM_GROUP_NAME);
  // prime256v1 is OpenSSL's name for P-256.
  return group && *group == "prime256v1";
}

bool is_ec(const Key& key) {
  return EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC;
}

// The key type is not checked, and a P-256 key would answer 256, so make sure that the key is RSA
// first. An error gives 0, which fails any minimum size.
std::size_t rsa_bits(const Key& key) {
  const int bits = EVP_PKEY_get_bits(key.get());
  return bits > 0 ? static_cast<std::size_t>(bits) : 0;
}

// Builds a public key from the two coordinates as big-endian bytes. Each must be exactly 32 bytes,
// leading zeros included, because the point format has no separators.
std::optional<Key> p256_from_coordinates(std::string_view x, std::string_view y) {
  if (x.size() != 32 || y.size() != 32) return std::nullopt;
  // The byte 04 marks an uncompressed point, so the whole is 1 + 32 + 32 = 65 bytes.
  std::string point = "\x04";
  point.append(x);
  point.append(y);
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    fail("OSSL_PARAM_BLD");
  }
  // The builder only refers to the pushed data until this call copies it, so point has to live at
  // least until here.
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  if (!params) fail("OSSL_PARAM_BLD_to_param");
  Key key = key_from_params("EC", params.get());
  if (!key) return std::nullopt;
  // Importing does not promise that the point lies on the curve: check it.
  KeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check) fail("EVP_PKEY_CTX_new_from_pkey");
  if (EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return key;
}

// Both numbers are big-endian bytes; the common exponent 65537 is 01 00 01. The caps allow a
// modulus of up to 8192 bits and an exponent of up to 64, which bounds the work a key can cause.
// There is no minimum size here; rsa_bits lets the caller judge that.
std::optional<Key> rsa_from_components(std::string_view modulus, std::string_view exponent) {
  if (modulus.empty() || exponent.empty() || modulus.size() > 1024 || exponent.size() > 8) {
    return std::nullopt;
  }
  Number n(BN_bin2bn(bytes_of(modulus), static_cast<int>(modulus.size()), nullptr));
  Number e(BN_bin2bn(bytes_of(exponent), static_cast<int>(exponent.size()), nullptr));
  if (!n || !e) fail("BN_bin2bn");
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    fail("OSSL_PARAM_BLD");
  }
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  if (!params) fail("OSSL_PARAM_BLD_to_param");
  Key key = key_from_params("RSA", params.get());
  if (!key) return std::nullopt;
  return key;
}

// Hashes the message itself, so pass the full message and not its digest. An EC signature is
// expected in DER form, and an RSA one uses OpenSSL's default PKCS #1 v1.5 padding. A bad
// signature answers false; a failure to set up the check throws.
bool verify_sha256(const Key& key, std::string_view message, std::string_view signature) {
  DigestContext context(EVP_MD_CTX_new());
  if (!context) fail("EVP_MD_CTX_new");
  if (EVP_DigestVerifyInit(context.get(), nullptr, sha256_digest(), nullptr, key.get()) != 1) {
    fail("EVP_DigestVerifyInit");
  }
  if (EVP_DigestVerifyUpdate(context.get(), message.data(), message.size()) != 1) {
    fail("EVP_DigestVerifyUpdate");
  }
  // 0 is a mismatch; a negative answer is a signature that does not even parse.
  const int verdict = EVP_DigestVerifyFinal(context.get(), bytes_of(signature), signature.size());
  ERR_clear_error();
  return verdict == 1;
}

std::string sign_sha256(const Key& private_key, std::string_view message) {
  DigestContext context(EVP_MD_CTX_new());
  if (!context) fail("EVP_MD_CTX_new");
  if (EVP_DigestSignInit(context.get(), nullptr, sha256_digest(), nullptr, private_key.get()) !=
      1) {
    fail("EVP_DigestSignInit");
  }
  std::size_t length = 0;
  // With no output buffer this only asks for the largest possible size.
  if (EVP_DigestSign(context.get(), nullptr, &length, bytes_of(message), message.size()) != 1) {
    fail("EVP_DigestSign");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     bytes_of(message), message.size()) != 1) {
    fail("EVP_DigestSign");
  }
  // The second call sets length to what it really wrote. DER signatures vary: P-256 allows up to
  // 72 bytes but often needs 70 or 71, and the unused tail must not stay in the result.
  signature.resize(length);
  return signature;
}

Key generate_p256() {
  EVP_PKEY* raw = EVP_EC_gen("prime256v1");
  if (raw == nullptr) fail("EVP_EC_gen");
  return Key(raw);
}

// The null cipher and passphrase mean that the PKCS #8 text is not encrypted, so whoever stores it
// has to protect it.
std::string private_key_pem(const Key& key) {
  Bio bio = memory_bio();
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    fail("PEM_write_bio_PKCS8PrivateKey");
  }
  return bio_text(bio.get());
}

// The same unencrypted PKCS #8 content as private_key_pem, in binary form.
std::string private_key_der(const Key& key) {
  Bio bio = memory_bio();
  if (i2d_PKCS8PrivateKey_bio(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("i2d_PKCS8PrivateKey_bio");
  }
  return bio_text(bio.get());
}

// Text without a readable private key throws, unlike public_key_from_der, which answers nullopt.
Key private_key_from_pem(std::string_view pem) {
  Bio bio = reader_bio(pem);
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (raw == nullptr) fail("PEM_read_bio_PrivateKey");
  return Key(raw);
}

bool same_public_key(const Key& left, const Key& right) {
  // Only the public parts are compared, so a private key can be matched against the key in its
  // certificate. OpenSSL answers 0 or a negative number for different or incomparable keys, hence
  // the test for exactly 1.
  const bool same = EVP_PKEY_eq(left.get(), right.get()) == 1;
  ERR_clear_error();
  return same;
}

// Reads the first certificate in the text and throws if there is none; certificates_from_pem reads
// a whole bundle.
Certificate certificate_from_pem(std::string_view pem) {
  Bio bio = reader_bio(pem);
  X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (raw == nullptr) fail("PEM_read_bio_X509");
  return Certificate(raw);
}

std::optional<Certificate> certificate_from_der(std::string_view der) {
  if (der.size() > INT_MAX) return std::nullopt;
  const unsigned char* cursor = bytes_of(der);
  X509* raw = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  ERR_clear_error();
  if (raw == nullptr) return std::nullopt;
  Certificate certificate(raw);
  // As with public keys, the certificate has to fill the input exactly.
  if (cursor != bytes_of(der) + der.size()) return std::nullopt;
  return certificate;
}

std::string certificate_pem(const Certificate& certificate) {
  Bio bio = memory_bio();
  if (PEM_write_bio_X509(bio.get(), certificate.get()) != 1) fail("PEM_write_bio_X509");
  return bio_text(bio.get());
}

std::string certificate_der(const Certificate& certificate) {
  unsigned char* out = nullptr;
  const int length = i2d_X509(certificate.get(), &out);
  if (length <= 0) fail("i2d_X509");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return der;
}

Key certificate_key(const Certificate& certificate) {
  // This call returns a new reference, which Key then owns, so the key stays valid after the
  // certificate is gone.
  EVP_PKEY* raw = X509_get_pubkey(certificate.get());
  if (raw == nullptr) fail("X509_get_pubkey");
  return Key(raw);
}

// The start counts as valid and the end does not, because X509_cmp_time answers -1 for equal times
// as well. With a validity from 1000 to 2000, the moments 1000 and 1999 pass and 2000 fails. An
// unreadable date gives 0 and so fails too.
bool valid_at(const Certificate& certificate, std::time_t now) {
  std::time_t moment = now;
  // X509_cmp_time answers -1 when the time is before `moment`, 1 after, 0 on error.
  const int not_before = X509_cmp_time(X509_get0_notBefore(certificate.get()), &moment);
  const int not_after = X509_cmp_time(X509_get0_notAfter(certificate.get()), &moment);
  return not_before == -1 && not_after == 1;
}

// Looks at the end date alone. Passing a future moment asks whether the certificate will still
// last by then; an unreadable date answers false.
bool expires_after(const Certificate& certificate, std::time_t now) {
  std::time_t moment = now;
  return X509_cmp_time(X509_get0_notAfter(certificate.get()), &moment) == 1;
}

// All or nothing: if the third of three blocks is broken, the two already read are dropped as
// well. An empty result therefore means either no certificates or a damaged one.
std::vector<Certificate> certificates_from_pem(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw Error(library_error("BIO_new_mem_buf"));
  std::vector<Certificate> certificates;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certificates.emplace_back(certificate);
  }
  // The end of the text reads as a "no start line" error; anything else is a
  // block that does not parse.
  const unsigned long code = ERR_peek_last_error();
  const bool clean_end = code == 0 || (ERR_GET_LIB(code) == ERR_LIB_PEM &&
                                       ERR_GET_REASON(code) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  if (!clean_end) certificates.clear();
  return certificates;
}

// Adds the anchors to the context's own store, which stays owned by the context. The store takes
// its own reference to each certificate, so the vector may go away afterwards. A throw partway
// leaves the earlier anchors in place.
void trust(ssl_ctx_st* context, const std::vector<Certificate>& anchors) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (!store) throw Error("The TLS context has no trust store");
  for (const auto& anchor : anchors) {
    if (X509_STORE_add_cert(store, anchor.get()) != 1) {
      // The same certificate already in the store is not a failure.
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_REASON(code) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        continue;
      }
      throw Error(library_error("X509_STORE_add_cert"));
    }
  }
}

// Makes a server certificate signed by the key it contains, so the key needs its private half. The
// host must be a DNS name, since it is entered as a DNS alternative name.
Certificate self_signed(const Key& key, const std::string& host, std::time_t now) {
  Certificate certificate(X509_new());
  if (!certificate) fail("X509_new");
  X509* x509 = certificate.get();
  if (X509_set_version(x509, X509_VERSION_3) != 1) fail("X509_set_version");

  std::array<unsigned char, 16> serial_bytes{};
  if (RAND_bytes(serial_bytes.data(), serial_bytes.size()) != 1) fail("RAND_bytes");
  Number serial(BN_bin2bn(serial_bytes.data(), serial_bytes.size(), nullptr));
  // Writes into the serial number that the certificate already holds, so nothing has to be handed
  // over or freed.
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x509)) == nullptr) {
    fail("serial number");
  }

  Name name(X509_NAME_new());
  // The same name serves as subject and issuer, as a self-signed certificate needs. Both setters
  // copy it. OpenSSL limits a common name to 64 characters, so a longer host fails here.
  if (!name ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_subject_name(x509, name.get()) != 1 || X509_set_issuer_name(x509, name.get()) != 1) {
    fail("certificate name");
  }
  if (X509_set_pubkey(x509, key.get()) != 1) fail("X509_set_pubkey");
  // Validity starts 300 seconds early, so that a peer whose clock is slightly behind accepts the
  // certificate at once. For now = 1000000 it runs from 999700 to 32536000, which is 365 days of
  // 86400 seconds after now.
  if (X509_time_adj_ex(X509_getm_notBefore(x509), 0, -300, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(x509), 365, 0, &now) == nullptr) {
    fail("certificate validity");
  }

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is passed as both issuer and subject, for extensions that have to look at
  // either.
  X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
  // The array below keeps only a pointer into this string, so it must live until the loop is done.
  const std::string alt_name = "DNS:" + host;
  const std::array<std::pair<int, const char*>, 4> extensions{{
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, alt_name.c_str()},
  }};
  for (const auto& [nid, value] : extensions) {
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension || X509_add_ext(x509, extension.get(), -1) != 1) fail("certificate extension");
  }
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it. X509_sign returns the signature's size, so success is any positive number and
  // not just 1.
  if (X509_sign(x509, key.get(), sha256_digest()) <= 0) fail("X509_sign");
  return certificate;
}

}  // namespace core::crypto
