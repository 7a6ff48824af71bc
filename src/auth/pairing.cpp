// Pairing requests: queued by a registration, approved at home by the code the
// new device shows, collected by the new device's poll.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "auth/device_store.hpp"
#include "auth/enroll.hpp"
#include "auth/handlers.hpp"
#include "auth/webauthn.hpp"
#include "core/crypto.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"

namespace auth {
namespace {

using namespace std::chrono_literals;

constexpr auto kPendingLifetime = 300s;
constexpr auto kPollSpacing = 1s;
// Counts every entry in the map, so a decided request holds its place until it is polled or
// expires.
constexpr std::size_t kPendingLimit = 16;
constexpr std::uint8_t kAttemptLimit = 5;

// Six digits from the same per-thread generator as every other secret.
std::string confirmation_code() {
  // Eight hex digits make four bytes, which the loop joins into one 32-bit number, first byte
  // highest.
  const auto bytes = *core::crypto::from_hex(core::random().substr(0, 8));
  std::uint32_t value = 0;
  for (unsigned char byte : bytes) value = (value << 8) | byte;
  char digits[8];
  // Padded to six digits: 42 gives "000042", and 4294967295 gives "967295".
  std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(value % 1000000));
  return digits;
}

using Requests = core::Guarded<std::map<std::string, Pending>>;

// The pairing requests; none without a public origin, where no code and so no
// request can be made.
Requests* request_store(App& app) {
  const auto& remote = app.security.webauthn();
  return remote ? &remote->pending : nullptr;
}

// The caller holds the lock. An entry is dropped at the very moment it expires, the same limit
// that decide and poll apply for themselves.
void purge(std::map<std::string, Pending>& pending, Clock::time_point now) {
  std::erase_if(pending, [now](const auto& entry) { return entry.second.expires <= now; });
}

// Drops the key material but leaves the entry in the map, because poll still has to report the
// decision.
void settle(Pending& request, Pending::State state) {
  request.passkey.reset();
  request.public_key.reset();
  request.state = state;
}

// Stores the approved device. Runs with the pending map locked (map before db).
void store_device(App& app, const Pending& request) {
  Added added = Added::added;
  if (request.passkey) {
    // Parsed only to find the credential id; the passkey text is stored as it was queued.
    const auto record = webauthn::Record::parse(*request.passkey);
    const std::string credential = core::hex(webauthn::credential_id(record));
    added = add_passkey(app, request.id, credential, request.label, *request.passkey);
  } else {
    // Relies on the request carrying a public key whenever it has no passkey.
    added = add_computer(app, request.id, request.label, *request.public_key);
  }
  // Both refusals throw before decide settles the request, so it stays waiting and can be approved
  // again, for instance once an old device is revoked, until it expires.
  if (added == Added::full) throw core::bad("Revoke an old device before adding another.");
  if (added == Added::duplicate) {
    throw core::bad(request.passkey ? "This passkey is already enrolled or could not be saved."
                                    : "This computer is already linked or could not be saved.");
  }
}

void decide(App& app, const std::string& id, const std::string& confirmation, bool approve) {
  const auto now = Clock::now();
  Requests* store = request_store(app);
  if (store == nullptr) throw core::bad("This pairing request expired or was already handled.");
  auto pending = store->lock();
  Pending* request = nullptr;
  // The map is keyed by the digest of the poll token, which the home side does not have, so the id
  // is searched for; the limit of 16 keeps that short.
  for (auto& [key, entry] : *pending) {
    if (entry.id == id && entry.expires > now && entry.state == Pending::State::waiting) {
      request = &entry;
    }
  }
  if (request == nullptr) throw core::bad("This pairing request expired or was already handled.");
  // Declining needs no code.
  if (!approve) {
    settle(*request, Pending::State::declined);
    return;
  }
  if (!core::matches(confirmation, request->confirmation)) {
    // The fifth wrong code declines the request. That caller still reads that the code does not
    // match; a later try finds no waiting request.
    if (++request->attempts >= kAttemptLimit) settle(*request, Pending::State::declined);
    throw denied("The code does not match. Check the code on the new device.");
  }
  // Stored before settling, because settle clears the keys that store_device reads.
  store_device(app, *request);
  settle(*request, Pending::State::approved);
  audit(app, "pairing_approved", request->id);
}

}  // namespace

nlohmann::json queue_enrollment(App& app, std::string label, std::optional<std::string> passkey,
                                std::optional<std::string> public_key) {
  // The token goes back to the new device, while the map keeps only its digest. The id is a
  // separate value for the home side and later becomes the device's id.
  const std::string token = core::random();
  const std::string id = core::new_uuid();
  const std::string confirmation = confirmation_code();
  const auto now = Clock::now();
  Requests* store = request_store(app);
  if (store == nullptr) throw core::bad(kNoRelyingParty);
  auto pending = store->lock();
  // Done before counting, so expired requests do not use up the limit.
  purge(*pending, now);
  if (pending->size() >= kPendingLimit)
    throw core::bad("Too many requests awaiting home approval.");
  (*pending)[core::digest(token)] =
      Pending{id,           std::move(label),      std::move(passkey), std::move(public_key),
              confirmation, now + kPendingLifetime};
  // The new device shows the confirmation, and the list made by pending leaves it out, so whoever
  // approves has to read it off that device.
  return {{"confirmation", confirmation},
          {"expires_in", kPendingLifetime.count()},
          {"pending", true},
          {"poll_token", token},
          {"request", id}};
}

Reply pending(std::shared_ptr<App> app, core::http::Request& request) {
  admin(*app, request);
  const auto now = Clock::now();
  nlohmann::json requests = nlohmann::json::array();
  if (Requests* store = request_store(*app)) {
    auto pending = store->lock();
    purge(*pending, now);
    for (const auto& [key, entry] : *pending) {
      // A decided request stays in the map for its poll but needs no more attention at home.
      if (entry.state != Pending::State::waiting) continue;
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(entry.expires - now);
      requests.push_back({{"expires_in", left.count()}, {"id", entry.id}, {"label", entry.label}});
    }
  }
  co_return core::http::json({{"requests", std::move(requests)}});
}

Reply approve(std::shared_ptr<App> app, core::http::Request& request) {
  const auto body = core::http::json_body(request);
  const core::http::JsonFields fields(body, "struct Approve");
  const std::string id = fields.string("id");
  const std::string confirmation = fields.string("confirmation");
  const bool approved = fields.boolean("approve");
  admin(*app, request);
  // Run on the blocking pool because approval writes to the database, and the map stays locked
  // meanwhile.
  auto decide_request = [app, id, confirmation, approved]() {
    decide(*app, id, confirmation, approved);
  };
  co_await core::blocking(decide_request);
  co_return core::http::json_text(R"({"ok":true})");
}

Reply poll(std::shared_ptr<App> app, core::http::Request& request) {
  const auto body = core::http::json_body(request);
  const std::string token = core::http::JsonFields(body, "struct Poll").string("token");
  check_origin(*app, request);
  const auto now = Clock::now();
  // Outlives the block below, whose end releases the map lock before the coroutine suspends on the
  // device lookup.
  std::string device;
  {
    Requests* store = request_store(*app);
    if (store == nullptr) {
      throw denied("Pairing expired or was already completed. Start again from the home Mac.");
    }
    auto pending = store->lock();
    const auto entry = pending->find(core::digest(token));
    // An unknown token and an expired one get the same answer.
    if (entry == pending->end() || entry->second.expires <= now) {
      throw denied("Pairing expired or was already completed. Start again from the home Mac.");
    }
    Pending& found = entry->second;
    // The first poll passes because no time is set yet. A refused poll does not move the time, so
    // the second is counted from the last accepted one.
    if (found.last_poll && now - *found.last_poll < kPollSpacing) {
      throw core::ApiError("Wait before checking again.", 429);
    }
    found.last_poll = now;
    if (found.state == Pending::State::waiting)
      co_return core::http::json_text(R"({"pending":true})");
    // State and id are copied first, since the erase leaves the reference dangling.
    const Pending::State state = found.state;
    device = found.id;
    pending->erase(entry);  // the decision is reported once
    if (state == Pending::State::declined) {
      throw denied("The home Mac declined this pairing request.");
    }
  }
  // The request's id is the device's id. The device may have been revoked between the approval and
  // this poll, so it is looked up before a session is made.
  auto find_device = [app, device]() { return device_exists(*app, device); };
  const bool exists = co_await core::blocking(find_device);
  if (!exists) throw denied("This passkey was revoked.");
  co_return new_session(*app, device);
}

}  // namespace auth
