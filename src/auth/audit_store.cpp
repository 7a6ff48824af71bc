// The security log.
#include "auth/audit_store.hpp"

#include "app/app.hpp"
#include "core/db.hpp"

namespace auth {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO security_events(event,device,created) VALUES(?1,?2,unixepoch())";
// Everything older than the 1000th newest row. Rows are appended and trimmed from
// the oldest end, so their ids are normally one unbroken run: then the cut is the
// newest id less 1000, found from the table's count and its end ids, each read
// without a walk. Otherwise the 1001st newest row is found by walking the ids.
constexpr std::string_view kTrim =
    "DELETE FROM security_events WHERE id <= (SELECT CASE "
    "WHEN (SELECT count(*) FROM security_events) = "
    "(SELECT max(id) FROM security_events) - (SELECT min(id) FROM security_events) + 1 "
    "THEN (SELECT max(id) FROM security_events) - 1000 "
    "ELSE (SELECT id FROM security_events ORDER BY id DESC LIMIT 1 OFFSET 1000) END)";
constexpr std::string_view kRevoked =
    "SELECT EXISTS(SELECT 1 FROM security_events WHERE device=?1 AND event IN "
    "('device_revoked','passkey_revoked'))";

}  // namespace

void record_event(core::db::Connection& db, std::string_view event, std::string_view device) {
  auto insert = db.cached(kInsert);
  insert.bind_all(event, device);
  insert.run();
}

// The caller's work is done when it writes the log, and its answer must not
// depend on the log: both statements swallow their errors.
void audit(core::db::Connection& db, std::string_view event, std::string_view device) {
  try {
    record_event(db, event, device);
  } catch (const std::exception&) {
  }
  try {
    db.cached(kTrim).run();
  } catch (const std::exception&) {
  }
}

void audit(App& app, std::string_view event, std::string_view device) {
  try {
    auto db = app.db.lock();
    core::db::Transaction transaction(*db);
    audit(*db, event, device);
    transaction.commit();
  } catch (const std::exception&) {
  }
}

bool was_revoked(core::db::Connection& db, const std::string& device) {
  auto revoked = db.cached(kRevoked);
  revoked.bind(1, device);
  revoked.step();
  return revoked.integer(0) != 0;
}

}  // namespace auth
