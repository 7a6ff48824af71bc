// The OpenSSL wrapper: encodings, keys made by the openssl tool, signatures.
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/secrets.hpp"
#include "support/server.hpp"

namespace {

namespace crypto = core::crypto;

TEST(CryptoEncodings, HexAndBase64url) {
  // The explicit length of 3 keeps the leading zero byte, at which a plain C string would end.
  // Digits of both cases decode alike.
  EXPECT_EQ(crypto::from_hex("00fFa0"), std::string("\x00\xff\xa0", 3));
  // An odd count of digits, a letter past f, blanks and a 0x prefix. "0x00" has an even length, so
  // it is the x that must fail it.
  for (const char* bad : {"0", "0g", "  ", "0x00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(crypto::from_hex(bad));
  }
  const struct {
    std::string bytes;
    std::string text;
  } pairs[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  // Each pair is checked in both directions. The last one covers the URL alphabet: fb ff splits
  // into the six-bit values 62, 63 and 60, written "-", "_" and "8".
  for (const auto& [bytes, text] : pairs) {
    SCOPED_TRACE(text);
    EXPECT_EQ(crypto::base64url(bytes), text);
    EXPECT_EQ(crypto::from_base64url(text), bytes);
  }
  // Padding, a lone character (six bits, less than a byte), and the "+" of plain base64. "Zh" has
  // non-zero bits left over after its one byte; only "Zg" may stand for "f".
  for (const char* bad : {"Zm9v=", "Z", "Zm+v", "Zh"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(crypto::from_base64url(bad));
  }
}

// Equal only when every byte is: a difference in any word or in the tail
// counts, and so does a length.
TEST(CryptoCompare, SameBytesSeesADifferenceAnywhere) {
  // Lengths around a multiple of 8 exercise whole words and tails; 43 is five words and 3 bytes.
  // At 0 only the comparison with a longer string is left.
  for (const std::size_t length : {0u, 1u, 7u, 8u, 9u, 43u, 64u}) {
    SCOPED_TRACE(length);
    std::string one(length, 'a');
    for (std::size_t i = 0; i < length; ++i) one[i] = static_cast<char>('a' + i % 26);
    EXPECT_TRUE(crypto::same_bytes(one, std::string(one)));
    for (std::size_t at = 0; at < length; ++at) {
      std::string other = one;
      // The letters are ASCII, so flipping the top bit changes exactly one byte, whatever its
      // position.
      other[at] = static_cast<char>(other[at] ^ 0x80);
      EXPECT_FALSE(crypto::same_bytes(one, other)) << "differs at " << at;
    }
    EXPECT_FALSE(crypto::same_bytes(one, one + "a"));
  }
}

// A public key made by the openssl tool, as DER SubjectPublicKeyInfo bytes.
std::string openssl_public_key(const std::vector<std::string>& generate) {
  test::TempDir dir;
  const auto key = (dir.path() / "key.pem").string();
  const auto der = (dir.path() / "pub.der").string();
  std::vector<std::string> argv = generate;
  // The cases give the command without an output, so each one has its key written to this call's
  // own directory.
  argv.insert(argv.end(), {"-out", key});
  EXPECT_EQ(test::run(argv).status, 0);
  EXPECT_EQ(
      test::run({"/usr/bin/openssl", "pkey", "-in", key, "-pubout", "-outform", "DER", "-out", der})
          .status,
      0);
  std::ifstream file(der, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(CryptoKeys, OnlyNamedP256CountsAsP256) {
  const struct {
    const char* name;
    std::vector<std::string> generate;
    bool p256;
  } cases[] = {
      {"P-256", {"/usr/bin/openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout"}, true},
      {"P-384", {"/usr/bin/openssl", "ecparam", "-name", "secp384r1", "-genkey", "-noout"}, false},
      {"P-256, explicit parameters",
       {"/usr/bin/openssl", "ecparam", "-name", "prime256v1", "-param_enc", "explicit", "-genkey",
        "-noout"},
       false},
      {"RSA",
       {"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"},
       false},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const std::string der = openssl_public_key(test_case.generate);
    const auto key = crypto::public_key_from_der(der);
    // Stops the test here, since the next check dereferences the key.
    ASSERT_TRUE(key);
    EXPECT_EQ(crypto::is_named_p256(*key), test_case.p256);
    // One byte missing and one byte too many are both refused: the input must be exactly one key.
    EXPECT_FALSE(crypto::public_key_from_der(der.substr(0, der.size() - 1)));
    EXPECT_FALSE(crypto::public_key_from_der(der + "x"));
  }
}

TEST(CryptoSignatures, VerifyRefusesMismatchesAndMalformedSignatures) {
  const crypto::Key key = crypto::generate_p256();
  // Passing through DER leaves only the public half, so verification cannot lean on the private
  // key.
  const auto public_key = *crypto::public_key_from_der(crypto::public_key_der(key));
  const std::string signature = crypto::sign_sha256(key, "message");
  EXPECT_TRUE(crypto::verify_sha256(public_key, "message", signature));
  EXPECT_FALSE(crypto::verify_sha256(public_key, "massage", signature));
  // Signatures that are cut short, empty or plain filler must give false; an exception would fail
  // the test too.
  EXPECT_FALSE(crypto::verify_sha256(public_key, "message", signature.substr(0, 10)));
  EXPECT_FALSE(crypto::verify_sha256(public_key, "message", ""));
  EXPECT_FALSE(crypto::verify_sha256(public_key, "message", std::string(72, '\x30')));
  // Both coordinates have the full 32 bytes, so it is the point that is refused, not its size.
  EXPECT_FALSE(crypto::p256_from_coordinates(std::string(32, '\x01'), std::string(32, '\x01')));
}

}  // namespace
