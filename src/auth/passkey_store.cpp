#include "auth/passkey_store.hpp"

#include "app/app.hpp"
#include "auth/audit_store.hpp"
#include "core/secrets.hpp"

namespace auth {
namespace {

constexpr std::string_view kStoredPasskeys =
    "SELECT id,label,passkey FROM devices ORDER BY created";
// The row written for a credential; its record is still compared byte for byte.
constexpr std::string_view kPasskeyOfCredential =
    "SELECT id,label,passkey FROM devices WHERE credential_id=?1";
constexpr std::string_view kUpdatePasskey =
    "UPDATE devices SET passkey=?1,last_seen=unixepoch() WHERE id=?2";

}  // namespace

std::vector<Device> devices(core::db::Connection& db) {
  std::vector<Device> stored;
  auto rows = db.cached(kStoredPasskeys);
  while (rows.step()) {
    stored.push_back({rows.text(0), rows.text(1), webauthn::Record::parse(rows.text(2))});
  }
  return stored;
}

std::vector<Device> devices(App& app) {
  auto db = app.db.lock();
  return devices(*db);
}

PasskeySignIn record_sign_in(App& app, const webauthn::Result& result) {
  auto db = app.db.lock();
  core::db::Transaction transaction(*db);
  // The row stored under the credential's id is the one to use; when its
  // record says otherwise, every stored passkey is searched in creation order.
  std::vector<Device> stored;
  {
    auto row = db->cached(kPasskeyOfCredential);
    row.bind(1, core::hex(result.credential_id));
    if (row.step()) {
      stored.push_back({row.text(0), row.text(1), webauthn::Record::parse(row.text(2))});
    }
  }
  if (stored.empty() || webauthn::credential_id(stored.front().passkey) != result.credential_id)
    stored = devices(*db);
  Device* used = nullptr;
  for (auto& device : stored) {
    if (webauthn::credential_id(device.passkey) == result.credential_id) {
      used = &device;
      break;
    }
  }
  if (used == nullptr) return {PasskeySignIn::Outcome::revoked, {}};
  try {
    webauthn::update(used->passkey, result);
  } catch (const webauthn::Failure&) {
    return {PasskeySignIn::Outcome::mismatch, {}};
  }
  auto update = db->cached(kUpdatePasskey);
  update.bind_all(used->passkey.dump(), used->id);
  update.run();
  audit(*db, "passkey_sign_in", used->id);
  transaction.commit();
  return {PasskeySignIn::Outcome::recorded, used->id};
}

}  // namespace auth
