#pragma once
// Test support: a software WebAuthn authenticator with one P-256 credential, and
// a small CBOR writer, so that tests can build every answer an authenticator
// could send, including broken ones.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"

namespace test {

namespace cbor {
std::string head(unsigned major, std::uint64_t argument);
std::string integer(std::int64_t value);
std::string bytes(std::string_view value);
std::string text(std::string_view value);
// A map header; the caller appends the keys and values.
std::string map(std::size_t pairs);
}  // namespace cbor

class Authenticator {
 public:
  static constexpr unsigned kUserPresent = 0x01;
  static constexpr unsigned kUserVerified = 0x04;
  static constexpr unsigned kAttestedData = 0x40;

  // What a ceremony should carry; every field defaults to the honest answer.
  struct Answer {
    std::optional<std::string> type;       // clientDataJSON type
    std::optional<std::string> challenge;  // base64url, default the options' challenge
    std::optional<std::string> origin;     // default the authenticator's origin
    std::optional<std::string> rp_id;      // hashed into authenticator data
    unsigned flags = kUserPresent | kUserVerified;
    std::optional<std::uint32_t> counter;           // default: one more than last time
    std::string format = "none";                    // "none" or "packed" (self attestation)
    std::optional<std::string> cose_key;            // raw CBOR in place of the credential's key
    std::optional<std::string> client_data;         // raw clientDataJSON
    std::optional<std::string> attestation_object;  // raw attestation object
    std::string trailing;                           // bytes appended to the authenticator data
  };

  Authenticator(std::string origin, std::string rp_id);

  // The registration response for the options {"publicKey": creation options}.
  nlohmann::json create(const nlohmann::json& options, const Answer& answer);
  nlohmann::json create(const nlohmann::json& options) { return create(options, Answer{}); }
  // The assertion for the options {"publicKey": request options}.
  nlohmann::json get(const nlohmann::json& options, const Answer& answer);
  nlohmann::json get(const nlohmann::json& options) { return get(options, Answer{}); }

  const std::string& credential_id() const { return credential_id_; }
  // The credential key as COSE (kty EC2, ES256, P-256).
  std::string cose_key() const;

 private:
  std::string authenticator_data(const Answer& answer, bool attested);
  std::string client_data(const Answer& answer, std::string_view type,
                          const nlohmann::json& options) const;

  std::string origin_;
  std::string rp_id_;
  core::crypto::Key key_;
  std::string credential_id_;
  std::uint32_t counter_ = 0;
};

}  // namespace test
