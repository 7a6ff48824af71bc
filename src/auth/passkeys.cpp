// Passkeys: registration (queued for approval at home) and sign-in.
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "auth/enroll.hpp"
#include "auth/handlers.hpp"
#include "auth/passkey_store.hpp"
#include "auth/webauthn.hpp"
#include "core/crypto.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"

namespace auth {
namespace {

using namespace std::chrono_literals;

constexpr auto kCeremonyLifetime = 180s;
constexpr std::size_t kPasskeyLimit = 32;

// Null when Security::create was given no public origin, so a local-only setup refuses passkey
// calls here. The reference points into an object the app holds for its whole life, so a handler
// may keep it across a co_await while it owns its shared_ptr.
const webauthn::RelyingParty& relying_party(const App& app) {
  const auto& party = app.security.webauthn();
  if (!party) throw core::bad(kNoRelyingParty);
  return party->party;
}

// The ceremony token and the credential of a finish body.
struct Finish {
  std::string ceremony;
  nlohmann::json credential;
};

// Copies the credential out, because the parsed body dies with this call. A missing credential
// must not get past refuse(), as the pointer is dereferenced right after it.
Finish read_finish(const core::http::Request& request, std::string_view record) {
  auto body = core::http::json_body(request);
  const core::http::JsonFields fields(body, record);
  Finish finish{fields.string("ceremony"), nullptr};
  const nlohmann::json* credential = fields.find("credential");
  if (credential == nullptr) core::http::JsonFields::refuse("missing field `credential`");
  finish.credential = *credential;
  return finish;
}

// Throws webauthn::Failure on a malformed stored record, so register_start calls it inside its try
// block.
std::vector<std::string> credential_ids(const std::vector<Device>& stored) {
  std::vector<std::string> ids;
  for (const auto& device : stored) ids.push_back(webauthn::credential_id(device.passkey));
  return ids;
}

}  // namespace

// The answer to a ceremony's start: its id, then the options for the browser.
core::http::Response started(const std::string& ceremony, nlohmann::ordered_json options) {
  nlohmann::ordered_json answer;
  answer["ceremony"] = ceremony;
  answer["options"] = std::move(options);
  return core::http::json_text(answer.dump());
}

Reply register_start(std::shared_ptr<App> app, core::http::Request& request) {
  const auto body = core::http::json_body(request);
  const core::http::JsonFields fields(body, "struct RegisterStart");
  const std::string code = fields.string("code");
  const std::string label_text = fields.string("label");
  // The body was parsed first, so malformed JSON uses up no attempt; a request from a wrong origin
  // does, since throttle runs before check_origin.
  throttle(*app);
  check_origin(*app, request);
  const auto& party = relying_party(*app);
  auto label = trimmed_label(label_text, 80);
  if (!label) throw core::bad("Give this passkey a name of 1–80 characters.");
  // The code is spent only after the relying party and the label have passed, so an unusable label
  // does not cost the user a code.
  if (!consume_code(app->security, code)) {
    throw denied("Invalid, expired, or used enrollment code. Generate another on the home Mac.");
  }
  auto load_passkeys = [app]() { return devices(*app); };
  const std::vector<Device> stored = co_await core::blocking(load_passkeys);
  if (stored.size() >= kPasskeyLimit)
    throw core::bad("Revoke an old passkey before adding another.");
  webauthn::Begun begun;
  try {
    begun =
        webauthn::begin_registration(party, owner_handle(app->security), credential_ids(stored));
  } catch (const webauthn::Failure&) {
    throw core::bad("Could not start passkey enrollment.");
  }
  // The label and the WebAuthn state wait on the server; the browser gets just the token and the
  // options.
  const std::string ceremony = app->security.insert(Ceremony{Ceremony::Register{
      std::move(*label), std::move(begun.state), Clock::now() + kCeremonyLifetime}});
  co_return started(ceremony, std::move(begun.options));
}

Reply register_finish(std::shared_ptr<App> app, core::http::Request& request) {
  const Finish finish = read_finish(request, "struct RegisterFinish");
  throttle(*app);
  check_origin(*app, request);
  // take() removes the ceremony before anything is verified, so each token allows one try and a
  // failed one needs a new start. A token from the sign-in start is used up here too, then refused
  // because the variant holds Authenticate.
  Ceremony ceremony = app->security.take(finish.ceremony);
  auto* registration = std::get_if<Ceremony::Register>(&ceremony.step);
  if (registration == nullptr) throw core::bad("Invalid enrollment challenge.");
  const auto& party = relying_party(*app);
  webauthn::Record record;
  try {
    record = webauthn::finish_registration(party, finish.credential, registration->state);
  } catch (const webauthn::Failure&) {
    throw denied("Passkey verification failed.");
  }
  co_return core::http::json(
      queue_enrollment(*app, std::move(registration->label), record.dump(), std::nullopt));
}

Reply authenticate_start(std::shared_ptr<App> app, core::http::Request& request) {
  throttle(*app);
  check_origin(*app, request);
  auto load_passkeys = [app]() { return devices(*app); };
  const std::vector<Device> stored = co_await core::blocking(load_passkeys);
  // In WebAuthn an empty allowCredentials list permits any discoverable credential rather than
  // none, so the empty case stops before the options are built.
  if (stored.empty()) throw core::bad("Enroll a passkey using a code from the home Mac first.");
  const auto& party = relying_party(*app);
  std::vector<webauthn::Record> records;
  // These copies go into the ceremony state, and authenticate_finish verifies against them, not
  // against the store as it is by then.
  for (const auto& device : stored) records.push_back(device.passkey);
  webauthn::Begun begun;
  try {
    begun = webauthn::begin_authentication(party, owner_handle(app->security), records);
  } catch (const webauthn::Failure&) {
    throw core::bad("Could not start passkey sign-in.");
  }
  const std::string ceremony = app->security.insert(
      Ceremony{Ceremony::Authenticate{std::move(begun.state), Clock::now() + kCeremonyLifetime}});
  co_return started(ceremony, std::move(begun.options));
}

Reply authenticate_finish(std::shared_ptr<App> app, core::http::Request& request) {
  const Finish finish = read_finish(request, "struct AuthenticateFinish");
  throttle(*app);
  check_origin(*app, request);
  Ceremony ceremony = app->security.take(finish.ceremony);
  const auto* authentication = std::get_if<Ceremony::Authenticate>(&ceremony.step);
  if (authentication == nullptr) throw core::bad("Invalid sign-in challenge.");
  const auto& party = relying_party(*app);
  webauthn::Result result;
  try {
    result = webauthn::finish_authentication(party, finish.credential, authentication->state);
  } catch (const webauthn::Failure&) {
    throw denied("Passkey verification failed.");
  }
  // finish_authentication only reports this flag. The check comes before record_sign_in, so an
  // unverified sign-in does not get that far.
  if (!result.user_verified) throw denied("User verification is required.");

  // One trip to the blocking pool and one transaction (see record_sign_in).
  auto record = [app, result]() { return record_sign_in(*app, result); };
  const PasskeySignIn signed_in = co_await core::blocking(record);
  // The ceremony state may name a passkey revoked since the start, so a valid signature alone does
  // not open a session.
  if (signed_in.outcome == PasskeySignIn::Outcome::revoked) {
    throw denied("This passkey was revoked.");
  }
  if (signed_in.outcome == PasskeySignIn::Outcome::mismatch) throw denied("Credential mismatch.");
  // The device makes new_session choose the 28800 s lifetime and the Secure __Host- cookie instead
  // of the password login's 43200 s.
  co_return new_session(*app, signed_in.device);
}

}  // namespace auth
