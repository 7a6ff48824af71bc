/*
 * Keeps paired devices and their area grants in SQL, with passkeys and computers in separate
 * tables that are read together through unions and a summed count. Functions taking App lock the
 * database themselves, and those that check before they write do both under one hold, so no other
 * holder of the lock can slip in between. The helpers on a connection rely on that hold. Expected
 * outcomes come back as enum values, booleans or empty optionals, while database errors other than
 * a constraint failure on an insert are thrown on to the caller.
 */
#include "auth/device_store.hpp"

#include "app/app.hpp"
#include "auth/audit_store.hpp"
#include "core/db.hpp"

namespace auth {
namespace {

// The literal kind is column 4, and paired_devices reads the columns by position, so a change of
// order here must be made there too. The ORDER BY sorts the combined rows, not just the second
// SELECT.
constexpr std::string_view kListDevices =
    "SELECT id,label,created,last_seen,'passkey' AS kind FROM devices UNION ALL "
    "SELECT id,label,created,last_seen,'computer' AS kind FROM native_devices ORDER BY created "
    "DESC";
constexpr std::string_view kDeviceExists =
    "SELECT EXISTS(SELECT 1 FROM devices WHERE id=?1 UNION ALL SELECT 1 FROM native_devices WHERE "
    "id=?1)";
constexpr std::string_view kCountDevices =
    "SELECT (SELECT count(*) FROM devices)+(SELECT count(*) FROM native_devices)";
constexpr std::string_view kInsertPasskey =
    "INSERT INTO devices(id,credential_id,label,passkey,created,last_seen) "
    "VALUES(?1,?2,?3,?4,unixepoch(),unixepoch())";
constexpr std::string_view kInsertComputer =
    "INSERT INTO native_devices(id,label,public_key,created,last_seen) "
    "VALUES(?1,?2,?3,unixepoch(),unixepoch())";
constexpr std::string_view kComputerKey = "SELECT public_key FROM native_devices WHERE id=?1";
constexpr std::string_view kComputerLinked =
    "SELECT EXISTS(SELECT 1 FROM native_devices WHERE id=?1)";
constexpr std::string_view kTouchComputer =
    "UPDATE native_devices SET last_seen=unixepoch() WHERE id=?1";
constexpr std::string_view kDeletePasskey = "DELETE FROM devices WHERE id=?1";
constexpr std::string_view kDeleteComputer = "DELETE FROM native_devices WHERE id=?1";

constexpr std::string_view kGrants = "SELECT kind FROM archive_grants WHERE device=?1";
constexpr std::string_view kGrantExists =
    "SELECT EXISTS(SELECT 1 FROM archive_grants WHERE device=?1 AND kind=?2)";
constexpr std::string_view kDeleteGrants = "DELETE FROM archive_grants WHERE device=?1";
// No columns are named, so the values follow the order in grants_schema: device, then kind.
constexpr std::string_view kInsertGrant = "INSERT INTO archive_grants VALUES(?1,?2)";

bool exists(core::db::Connection& db, std::string_view sql, const std::string& id) {
  auto statement = db.cached(sql);
  statement.bind(1, id);
  // SELECT EXISTS yields a row even when nothing matches, so the answer lies in its value, 0 or 1,
  // and not in whether step found a row.
  return statement.step() && statement.integer(0) != 0;
}

std::int64_t count(core::db::Connection& db) {
  auto statement = db.cached(kCountDevices);
  statement.step();
  return statement.integer(0);
}

std::optional<std::string> stored_key(core::db::Connection& db, const std::string& id) {
  auto statement = db.cached(kComputerKey);
  statement.bind(1, id);
  if (!statement.step()) return std::nullopt;
  return statement.text(0);
}

// Runs an insert whose UNIQUE key may already be stored.
template <class... Values>
Added insert(core::db::Connection& db, std::string_view sql, const Values&... values) {
  try {
    auto statement = db.cached(sql);
    statement.bind_all(values...);
    statement.run();
  } catch (const core::db::Error& error) {
    // Only a constraint failure means a duplicate; any other database error must not pass for one.
    if (!error.constraint()) throw;
    return Added::duplicate;
  }
  return Added::added;
}

void run_with_id(App& app, std::string_view sql, const std::string& id) {
  auto db = app.db.lock();
  auto statement = db->cached(sql);
  statement.bind(1, id);
  statement.run();
}

}  // namespace

std::vector<PairedDevice> paired_devices(App& app) {
  auto db = app.db.lock();
  std::vector<PairedDevice> devices;
  {
    // The inner block ends the list statement before the grant queries start on the same
    // connection.
    auto rows = db->cached(kListDevices);
    while (rows.step()) {
      devices.push_back(
          {rows.text(0), rows.text(1), rows.text(4), rows.integer(2), rows.integer(3), {}});
    }
  }
  for (auto& device : devices) {
    auto grants = db->cached(kGrants);
    grants.bind(1, device.id);
    while (grants.step()) device.areas.push_back(grants.text(0));
  }
  return devices;
}

bool device_exists(App& app, const std::string& id) {
  auto db = app.db.lock();
  return exists(*db, kDeviceExists, id);
}

std::int64_t device_count(App& app) {
  auto db = app.db.lock();
  return count(*db);
}

Added add_passkey(App& app, const std::string& id, const std::string& credential,
                  const std::string& label, const std::string& passkey) {
  auto db = app.db.lock();
  // The limit is tested before the insert, so at 31 devices one more fits, while at 32 the answer
  // is full even for a key that is already stored.
  if (count(*db) >= kDeviceLimit) return Added::full;
  return insert(*db, kInsertPasskey, id, credential, label, passkey);
}

Added add_computer(App& app, const std::string& id, const std::string& label,
                   const std::string& public_key) {
  auto db = app.db.lock();
  if (count(*db) >= kDeviceLimit) return Added::full;
  return insert(*db, kInsertComputer, id, label, public_key);
}

Linked link_computer(App& app, const std::string& id, const std::string& label,
                     const std::string& public_key) {
  auto db = app.db.lock();
  // The stored key is looked at first, so a computer linked with the same key gets its answer even
  // when 32 devices are paired. Revocation comes next and therefore wins over a full list.
  if (const auto stored = stored_key(*db, id)) {
    return *stored == public_key ? Linked::already : Linked::other_key;
  }
  if (was_revoked(*db, id)) return Linked::revoked;
  if (count(*db) >= kDeviceLimit) return Linked::full;
  const Added added = insert(*db, kInsertComputer, id, label, public_key);
  // The id was found free under this same lock, so a refused insert points to the key being stored
  // under another id.
  return added == Added::added ? Linked::linked : Linked::duplicate;
}

std::optional<std::string> computer_key(App& app, const std::string& id) {
  auto db = app.db.lock();
  return stored_key(*db, id);
}

bool computer_linked(App& app, const std::string& id) {
  auto db = app.db.lock();
  return exists(*db, kComputerLinked, id);
}

void touch_computer(core::db::Connection& db, const std::string& id) {
  auto touch = db.cached(kTouchComputer);
  touch.bind(1, id);
  touch.run();
}

// The id does not tell which table holds it, so both deletes run, and one without a match changes
// nothing. Grants stay until remove_grants is called.
void remove_device(App& app, const std::string& id) {
  run_with_id(app, kDeletePasskey, id);
  run_with_id(app, kDeleteComputer, id);
}

void grants_schema(core::db::Connection& connection) {
  // The two-column primary key allows one row for a device and area, and repeating the call leaves
  // an existing table alone.
  connection.exec(
      "CREATE TABLE IF NOT EXISTS archive_grants(device TEXT NOT NULL,kind TEXT NOT NULL,"
      "PRIMARY KEY(device,kind));");
}

bool granted(App& app, const std::string& device, std::string_view kind) {
  auto db = app.db.lock();
  auto statement = db->cached(kGrantExists);
  statement.bind_all(device, kind);
  return statement.step() && statement.integer(0) != 0;
}

bool replace_grants(App& app, const std::string& device, const std::vector<std::string>& kinds) {
  auto db = app.db.lock();
  // Checked under the same lock as the writes, so a device removed meanwhile cannot gain grants.
  if (!exists(*db, kDeviceExists, device)) return false;
  core::db::Transaction transaction(*db);
  db->cached(kDeleteGrants).bind(1, device).run();
  // The old grants are already deleted here, so kinds that were held before can be inserted again.
  // The same kind twice in the list breaks the primary key and throws before the commit.
  for (const auto& kind : kinds) db->cached(kInsertGrant).bind_all(device, kind).run();
  // Logged before the commit, so the event and the new grants are stored together or not at all.
  record_event(*db, "personal_permissions_changed", device);
  transaction.commit();
  return true;
}

void remove_grants(App& app, const std::string& device) {
  run_with_id(app, kDeleteGrants, device);
}

}  // namespace auth
