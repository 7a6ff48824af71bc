#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Our WebAuthn relying party: the options handed to the browser, and the checks
// of what the authenticator answers (clientDataJSON, the CBOR attestation object
// and authenticator data, COSE keys for ES256 and RS256, "none" and "packed"
// self attestation, the flags, the signature counter and the signatures).
namespace auth::webauthn {

struct RelyingParty {
  std::string id;      // the origin's host; its SHA-256 is the rpIdHash
  std::string origin;  // the origin text that clientDataJSON must carry
  std::string name;
};

// Any failed check of an authenticator's answer; the text is for the log only.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Options for the browser ({"publicKey": ...}) and the state that finishes them.
struct Begun {
  nlohmann::ordered_json options;
  std::string state;
};

// One stored passkey record: {"cred": {"cred_id", "cred", "counter", ...}}.
using Record = nlohmann::ordered_json;

// The credential id's raw bytes; throws Failure when the record is not ours.
std::string credential_id(const Record& record);

Begun begin_registration(const RelyingParty& party, std::string_view user_handle,
                         const std::vector<std::string>& excluded_ids);
// The new record; throws Failure when any check of the response fails.
Record finish_registration(const RelyingParty& party, const nlohmann::json& response,
                           std::string_view state);

Begun begin_authentication(const RelyingParty& party, std::string_view user_handle,
                           const std::vector<Record>& records);

struct Result {
  std::string credential_id;  // raw bytes
  bool user_verified = false;
  std::uint32_t counter = 0;
  bool backup_state = false;
};
// Throws Failure when any check of the assertion fails.
Result finish_authentication(const RelyingParty& party, const nlohmann::json& response,
                             std::string_view state);

// Brings the record up to date; answers whether it changed. Throws Failure when
// the result belongs to another credential.
bool update(Record& record, const Result& result);

}  // namespace auth::webauthn
