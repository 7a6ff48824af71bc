// Account enrollment: a statement about this library signed by the home identity,
// and computers linked on the account's word.
#include <ctime>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "core/crypto.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "direct/direct.hpp"
#include "direct/handlers.hpp"
#include "lan/lan.hpp"

namespace account {
namespace {

namespace crypto = core::crypto;

// The JSON body as a record of required strings: unknown keys are refused too.
std::map<std::string, std::string> read_strings(const core::http::Request& request,
                                                std::vector<std::string> keys,
                                                std::string_view record) {
  // Unknown keys are refused before any wanted key is read, so a body with both a stray and a
  // missing field is answered for the stray one.
  const auto body = core::http::json_body(request);
  const core::http::JsonFields fields(body, record);
  for (const auto& [key, value] : body.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      std::string expected;
      // For the keys user_id and nonce this builds "`user_id`, `nonce`"; the comma is added only
      // once something stands before it.
      for (const auto& name : keys) expected += (expected.empty() ? "`" : ", `") + name + "`";
      core::http::JsonFields::refuse("unknown field `" + key + "`, expected one of " + expected);
    }
  }
  std::map<std::string, std::string> values;
  // Every requested key gets an entry, so the callers' body["..."] lookups find a value instead of
  // inserting an empty one.
  for (const auto& key : keys) values[key] = fields.string(key);
  return values;
}

// Checks length and alphabet only: the URL-safe base64 characters without "=" padding. The text is
// never decoded.
bool nonce_shape(std::string_view nonce) {
  if (nonce.size() != 43) return false;
  for (char c : nonce) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// 1 to 100 bytes with no C0 or C1 control character (U+0000-U+001F, U+007F-U+009F).
bool label_shape(std::string_view label) {
  if (label.empty() || label.size() > 100) return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    // Where char is signed, a byte such as 0xc2 would be negative and pass for a control character
    // below 0x20, so the comparison needs the unsigned value.
    const auto byte = static_cast<unsigned char>(label[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    // UTF-8 writes U+0080 to U+009F as 0xc2 followed by 0x80 to 0x9f. So c2 85 is refused, while
    // c2 a0 (a no-break space) passes. The bound on i + 1 keeps a final 0xc2 from reading past the
    // end.
    if (byte == 0xc2 && i + 1 < label.size()) {
      const auto next = static_cast<unsigned char>(label[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

// Strips each trailing ".local", so "den.local.local" becomes "den library".
std::string library_name(std::string host) {
  while (host.ends_with(".local")) host.resize(host.size() - 6);
  return host + " library";
}

// Links the computer unless a check refuses; an already linked computer with the
// same key is left as it is.
void link_computer(App& app, const std::string& device, const std::string& label,
                   const std::string& public_key) {
  // There is no default case: an enumerator added without its own case would fall out of the
  // switch and count as success.
  switch (auth::link_computer(app, device, label, public_key)) {
    case auth::Linked::linked:
    case auth::Linked::already:
      return;
    case auth::Linked::other_key:
      throw core::bad("This device identity belongs to another key.");
    case auth::Linked::revoked:
      throw core::bad("This computer was removed. Pair it explicitly or sign in on a new device.");
    case auth::Linked::full:
      throw core::bad("Remove an old device before connecting another.");
    case auth::Linked::duplicate:
      throw core::bad("This computer key is already enrolled.");
  }
}

}  // namespace

Reply enrollment(std::shared_ptr<App> app, core::http::Request& request) {
  auto body = read_strings(request, {"user_id", "nonce"}, "struct Enrollment");
  // The result is unused, so this check stops a request only by throwing. It runs after the body
  // is parsed, so a malformed body is reported first.
  auth::admin(*app, request);
  const std::string user_id = body["user_id"];
  const std::string nonce = body["nonce"];
  if (user_id.empty() || user_id.size() > 128 || !nonce_shape(nonce)) {
    throw core::bad("Invalid account enrollment.");
  }
  const auto& origin = app->security.origin();
  if (!origin) throw core::bad("Enable local hosting first.");
  // The origin comes from the application's own state, not from the request, so a parse failure is
  // raised as an internal error rather than a bad request.
  const auto url = boost::urls::parse_absolute_uri(*origin);
  if (!url) throw core::internal("the public origin does not parse");
  const std::string host(url->encoded_host());
  if (host.empty()) throw core::bad("No home identity");
  const std::string public_origin = *origin;

  // Captures copies, so the values to be signed are fixed before the coroutine suspends, and the
  // shared pointer keeps App alive while the work runs.
  auto sign_statement = [app, host, user_id, nonce, public_origin]() {
    const lan::Identity home = lan::prepare(app->state_dir, host);
    const crypto::Certificate certificate = crypto::certificate_from_pem(home.certificate);
    const crypto::Key key = crypto::private_key_from_pem(home.key);
    nlohmann::json devices = auth::device_list(*app);
    const std::time_t now = std::time(nullptr);
    // std::time reports failure as -1, so this also stops a statement without a usable issue time.
    if (now < 0) throw std::runtime_error("the system clock is before 1970");
    // A plain json object writes its keys in ascending byte order.
    const nlohmann::json statement = {{"accountConnect", true},
                                      {"browserStreaming", true},
                                      {"devices", std::move(devices)},
                                      {"issued", static_cast<std::int64_t>(now)},
                                      {"name", library_name(host)},
                                      {"nonce", nonce},
                                      {"origin", public_origin},
                                      {"purpose", "tamorix-account-enroll"},
                                      {"userId", user_id},
                                      {"v", 1}};
    nlohmann::ordered_json answer;
    answer["certificate"] = core::hex(crypto::certificate_der(certificate));
    // The payload travels as a string inside the answer, not as a nested object: parsing the
    // answer gives back exactly the bytes that were signed, whatever the key order or spacing.
    answer["payload"] = statement.dump();
    // Signs the text read back from the answer, so the signed and the sent payload cannot differ.
    answer["signature"] = direct::sign(key, answer["payload"].get<std::string>());
    return answer.dump();
  };
  std::string answer = co_await core::blocking(sign_statement);
  co_return core::http::json_text(std::move(answer));
}

// Approving the same computer again with the same key succeeds and answers with a newly issued
// grant, because link_computer accepts an existing link.
Reply approve_device(std::shared_ptr<App> app, core::http::Request& request) {
  auto body = read_strings(request, {"device", "public_key", "label"}, "struct AccountDevice");
  auth::admin(*app, request);
  const std::string device = body["device"];
  const std::string public_key = body["public_key"];
  const std::string label = body["label"];
  // normalize_uuid serves only as a test here; the identifier goes on to the grant and the link as
  // it was sent. The key is hexadecimal, so 512 characters allow at most 256 bytes of DER.
  if (!normalize_uuid(device) || !label_shape(label) || public_key.size() > 512) {
    throw core::bad("Invalid account device.");
  }
  const auto der = crypto::from_hex(public_key);
  // Bad hexadecimal and bad DER both end as an empty key and share one error.
  const auto key = der ? crypto::public_key_from_der(*der) : std::nullopt;
  if (!key) throw core::bad("Invalid computer key.");
  if (!crypto::is_named_p256(*key)) throw core::bad("A P-256 computer key is required.");
  const auto& origin = app->security.origin();
  if (!origin) throw core::bad("Enable account hosting first.");
  direct::Access access{*origin, {}};

  // The grant is made before any database check and dropped when one refuses.
  auto issue_grant = [app, device, public_key]() {
    return direct::issue(*app, std::make_pair(device, public_key));
  };
  access.grant = co_await core::blocking(issue_grant);
  auto link = [app, device, label, public_key]() {
    link_computer(*app, device, label, public_key);
  };
  // A refusal thrown by link_computer leaves the coroutine here, before the answer holding the
  // grant is built.
  co_await core::blocking(link);
  co_return core::http::json_text(direct::to_json(access));
}

}  // namespace account
