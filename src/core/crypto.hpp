#pragma once
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The one wrapper around OpenSSL's keys, X.509 certificates and signatures.
// Byte strings are std::string; texts that come from outside are decoded by the
// functions here, which answer nothing (or false) for malformed input and throw
// core::crypto::Error only when the library itself fails.
struct evp_pkey_st;
struct x509_st;
struct ssl_ctx_st;

namespace core::crypto {

// A failure of the library (not of the input), with OpenSSL's own error text.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A public key, or a private key with its public part.
class Key {
 public:
  Key() = default;
  explicit Key(evp_pkey_st* key);  // takes ownership
  evp_pkey_st* get() const { return key_.get(); }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

class Certificate {
 public:
  Certificate() = default;
  explicit Certificate(x509_st* certificate);  // takes ownership
  x509_st* get() const { return certificate_.get(); }
  explicit operator bool() const { return certificate_ != nullptr; }

 private:
  std::shared_ptr<x509_st> certificate_;
};

// OpenSSL's error queue as one text after `what`; the queue is emptied.
std::string library_error(std::string_view what);

// `size` bytes from OpenSSL's private generator (per thread, seeded by the OS).
std::string random_bytes(std::size_t size);
// The raw 32-byte SHA-256 of the bytes.
std::string sha256(std::string_view bytes);
// The raw 20-byte HMAC-SHA1 of the message (STUN's MESSAGE-INTEGRITY).
std::string hmac_sha1(std::string_view key, std::string_view message);
// Whether two byte strings of one length are equal, in time that does not depend
// on where they differ.
bool same_bytes(std::string_view left, std::string_view right);

// Hexadecimal of either letter case and even length; nothing otherwise.
std::optional<std::string> from_hex(std::string_view text);
// Unpadded base64url (RFC 4648 section 5) and its strict decoder.
std::string base64url(std::string_view bytes);
std::optional<std::string> from_base64url(std::string_view text);

// A DER SubjectPublicKeyInfo, all bytes consumed; nothing when it does not parse.
std::optional<Key> public_key_from_der(std::string_view der);
// The same for a key read again at every use (a paired device's stored key):
// parsing costs more than a signature check, so the last keys parsed are kept.
// A key is never changed after parsing, so the kept ones are shared by threads.
std::optional<Key> stored_public_key(std::string_view der);
std::string public_key_der(const Key& key);
// An EC key on the named curve prime256v1; explicit curve parameters do not count.
bool is_named_p256(const Key& key);
bool is_ec(const Key& key);
std::size_t rsa_bits(const Key& key);
// A P-256 public key from its affine coordinates (32 bytes each); nothing when
// the point is not on the curve.
std::optional<Key> p256_from_coordinates(std::string_view x, std::string_view y);
// An RSA public key from its modulus and exponent (big-endian bytes).
std::optional<Key> rsa_from_components(std::string_view modulus, std::string_view exponent);

// Checks a signature over SHA-256 of the message: DER ECDSA for an EC key,
// PKCS #1 v1.5 for an RSA key. False for a mismatch and for a signature that is
// not well-formed; throws Error when the verifier cannot be set up or fed.
bool verify_sha256(const Key& key, std::string_view message, std::string_view signature);
// The DER ECDSA signature over SHA-256 of the message.
std::string sign_sha256(const Key& private_key, std::string_view message);

Key generate_p256();
// The private key as PEM of an unencrypted PKCS #8 structure, and back.
std::string private_key_pem(const Key& key);
// The unencrypted PKCS #8 DER form.
std::string private_key_der(const Key& key);
Key private_key_from_pem(std::string_view pem);  // throws Error
// Whether both keys have the same public part.
bool same_public_key(const Key& left, const Key& right);

Certificate certificate_from_pem(std::string_view pem);  // throws Error
// Every certificate of a PEM text, in order; none when a block does not parse.
std::vector<Certificate> certificates_from_pem(std::string_view pem);
// Adds the certificates to a TLS context's trust store, beside what it holds.
void trust(ssl_ctx_st* context, const std::vector<Certificate>& anchors);  // throws Error
std::optional<Certificate> certificate_from_der(std::string_view der);
std::string certificate_pem(const Certificate& certificate);
std::string certificate_der(const Certificate& certificate);
Key certificate_key(const Certificate& certificate);  // throws Error
// Whether `now` lies in [not before, not after); a time that cannot be compared fails.
bool valid_at(const Certificate& certificate, std::time_t now);
// Whether the not-after time lies strictly after `now`.
bool expires_after(const Certificate& certificate, std::time_t now);

// A self-signed X.509 v3 server certificate for one DNS name: CN and
// subjectAltName = host, a random 128-bit serial, valid from now - 300 s for 365
// days, basicConstraints CA:FALSE and keyUsage digitalSignature (both critical),
// extendedKeyUsage serverAuth, signed with ECDSA-SHA256 by `key`.
Certificate self_signed(const Key& key, const std::string& host, std::time_t now);

}  // namespace core::crypto
