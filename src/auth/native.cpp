// Computer keys: registration by a signed enrollment text, sign-in by a signed
// challenge.
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "auth/device_store.hpp"
#include "auth/enroll.hpp"
#include "auth/handlers.hpp"
#include "core/crypto.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"

namespace auth {
namespace {

using namespace std::chrono_literals;

constexpr auto kCeremonyLifetime = 60s;
// Both limits count hex digits, two to a byte: 512 allows a key of 256 bytes, 160 a signature of
// 80.
constexpr std::size_t kKeyTextLimit = 512;
constexpr std::size_t kSignatureTextLimit = 160;

// The four lines a computer signs; no line feed after the last.
std::string signed_text(std::string_view kind, std::string_view origin, std::string_view third,
                        std::string_view fourth) {
  std::string text;
  // The 3 is for the line feeds between the four parts.
  text.reserve(kind.size() + origin.size() + third.size() + fourth.size() + 3);
  text.append(kind).append("\n").append(origin).append("\n").append(third).append("\n").append(
      fourth);
  return text;
}

}  // namespace

// Returns normally only when the signature over the message verifies; each failure throws, so
// callers have no result to test. Registration passes the key it was just sent, sign-in the key
// stored for the device.
void verify_native(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  // Checked before any decoding, so oversized input costs no hex or key parsing.
  if (public_key.size() > kKeyTextLimit || signature.size() > kSignatureTextLimit) {
    throw denied("Invalid device proof.");
  }
  const auto der = core::crypto::from_hex(public_key);
  // Bad hex and bytes that are not a usable key both end as an empty key and get the same answer.
  const auto key = der ? core::crypto::stored_public_key(*der) : std::nullopt;
  if (!key) throw denied("Invalid device key.");
  // The curve is checked apart from parsing, because a key that parses may still lie on another
  // curve.
  if (!core::crypto::is_named_p256(*key)) throw denied("A P-256 device key is required.");
  const auto proof = core::crypto::from_hex(signature);
  if (!proof) throw denied("Invalid device proof.");
  if (!core::crypto::verify_sha256(*key, message, *proof)) {
    throw denied("Device proof did not verify.");
  }
}

Reply native_register(std::shared_ptr<App> app, core::http::Request& request) {
  const auto body = core::http::json_body(request);
  const core::http::JsonFields fields(body, "struct NativeRegister");
  const std::string code = fields.string("code");
  const std::string label_text = fields.string("label");
  // Not const, because it is moved into the queue at the end, after the signed text has been built
  // from it.
  std::string public_key = fields.string("public_key");
  const std::string signature = fields.string("signature");

  throttle(*app);
  check_origin(*app, request);
  // The trimmed label is what gets stored; the 80 counts characters, not bytes.
  auto label = trimmed_label(label_text, 80);
  if (!label) throw core::bad("Use a computer name of 1–80 characters.");
  const auto& origin = app->security.origin();
  if (!origin) throw core::bad("Remote access is off.");
  // The computer signs the origin, the invitation code and its own key, so a proof made for
  // another origin, code or key does not verify. The key enters the text exactly as sent, so the
  // signer has to use the same hex spelling, letter case included.
  verify_native(public_key, signed_text("vorlin-native-enroll-v1", *origin, code, public_key),
                signature);
  // Only a proven key spends the code, so a bad signature leaves it usable.
  if (!consume_code(app->security, code)) {
    throw denied("This invitation expired or was already used. Create another on the home Mac.");
  }
  // Nothing is linked yet: the key waits in the pairing queue until decide approves it. The empty
  // optional is the passkey, which a computer does not have.
  co_return core::http::json(
      queue_enrollment(*app, std::move(*label), std::nullopt, std::move(public_key)));
}

Reply native_start(std::shared_ptr<App> app, core::http::Request& request) {
  const auto body = core::http::json_body(request);
  const std::string device = core::http::JsonFields(body, "struct NativeStart").string("device");
  throttle(*app);
  check_origin(*app, request);
  auto find_computer = [app, device]() { return computer_linked(*app, device); };
  // Looked up before a challenge is made, so an unlinked device leaves no ceremony behind.
  const bool linked = co_await core::blocking(find_computer);
  if (!linked) throw denied("This computer is not linked or has been revoked.");
  const std::string nonce = core::random();
  // The returned token names the ceremony and is also the third line of the text that the computer
  // signs, with the nonce as the fourth.
  const std::string ceremony = app->security.insert(
      Ceremony{Ceremony::Native{device, nonce, Clock::now() + kCeremonyLifetime}});
  co_return core::http::json({{"ceremony", ceremony}, {"nonce", nonce}});
}

Reply native_finish(std::shared_ptr<App> app, core::http::Request& request) {
  const auto body = core::http::json_body(request);
  const core::http::JsonFields fields(body, "struct NativeFinish");
  const std::string token = fields.string("ceremony");
  const std::string signature = fields.string("signature");
  throttle(*app);
  check_origin(*app, request);
  Ceremony ceremony = app->security.take(token);
  // The ceremony may hold another kind of step, in which case get_if gives null and the sign-in is
  // refused.
  const auto* native = std::get_if<Ceremony::Native>(&ceremony.step);
  if (native == nullptr) throw denied("Invalid device challenge.");
  // Copied out so that the lambda owns its values and does not point into the local ceremony.
  const std::string device = native->device;
  const std::string nonce = native->nonce;

  // One trip to the blocking pool: the stored key, the proof, then the record.
  auto check_and_record = [app, device, token, nonce, signature]() {
    std::optional<std::string> public_key;
    try {
      public_key = computer_key(*app, device);
    } catch (const core::db::Error&) {
      // any failure of this read counts as a revoked computer
    }
    // Read again here, since the computer may have been revoked after native_start found it
    // linked.
    if (!public_key) throw denied("This computer was revoked.");
    verify_native(
        *public_key,
        signed_text("vorlin-native-signin-v1", app->security.origin().value_or(""), token, nonce),
        signature);
    // Locked only after the proof holds, so the signature check does not keep the database busy
    // and a bad proof writes nothing.
    auto db = app->db.lock();
    // The time of use and the log entry are committed together.
    core::db::Transaction transaction(*db);
    touch_computer(*db, device);
    audit(*db, "computer_sign_in", device);
    transaction.commit();
  };
  co_await core::blocking(check_and_record);
  // Reached only once the proof has been checked and the sign-in recorded.
  co_return new_session(*app, device);
}

}  // namespace auth
