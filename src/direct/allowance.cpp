/*
 * Keeps a monthly count of relayed bytes in SQLite and lets a stream spend only what was charged
 * beforehand. A Meter draws on its own reserve; when a chunk exceeds it, charge sizes a new block
 * from snapshot and books it in one transaction. Database work runs under the app.db lock, on one
 * policy row and one row per UTC month. No reset is needed, since a new month simply selects
 * another row.
 */
#include "direct/allowance.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "app/app.hpp"
#include "core/db.hpp"
#include "direct/signal/signal.hpp"

namespace direct::allowance {
namespace {

// The tables belong to the allowance alone, so it creates them before every use.
constexpr std::string_view kTables =
    "CREATE TABLE IF NOT EXISTS relay_allowance(month TEXT PRIMARY KEY,bytes INTEGER NOT NULL "
    "CHECK(bytes>=0)); CREATE TABLE IF NOT EXISTS relay_policy(id INTEGER PRIMARY KEY "
    "CHECK(id=1),enabled INTEGER NOT NULL,limit_bytes INTEGER NOT NULL CHECK(limit_bytes>=0)); "
    "INSERT OR IGNORE INTO relay_policy VALUES(1,1,200000000000);";
constexpr std::string_view kPolicy = "SELECT enabled,limit_bytes FROM relay_policy WHERE id=1";
// Yields one row even when the month has no entry yet, which is why snapshot reads it without
// checking step.
constexpr std::string_view kUsed =
    "SELECT COALESCE((SELECT bytes FROM relay_allowance WHERE "
    "month=strftime('%Y-%m','now')),0)";
constexpr std::string_view kNewMonth =
    "INSERT OR IGNORE INTO relay_allowance VALUES(strftime('%Y-%m','now'),0)";
// Checks and adds in one statement, and subtracts from the limit so the sum cannot overflow. With
// limit 1000 and 900 used, a charge of 100 fits; 101 changes no row.
constexpr std::string_view kCharge =
    "UPDATE relay_allowance SET bytes=bytes+?1 WHERE month=strftime('%Y-%m','now') AND "
    "bytes<=?2 AND ?1<=?2-bytes";
constexpr std::string_view kSetPolicy =
    "UPDATE relay_policy SET enabled=?1,limit_bytes=?2 WHERE id=1";

constexpr std::uint64_t kReservationLimit = 1048576;

struct Policy {
  bool enabled = true;
  std::uint64_t limit_bytes = 0;
};

std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

Policy read_policy(core::db::Connection& db) {
  auto policy = db.cached(kPolicy);
  if (!policy.step()) throw core::db::Error("the relay policy row is missing");
  return Policy{policy.integer(0) != 0, non_negative(policy.integer(1))};
}

}  // namespace

nlohmann::json snapshot(App& app) {
  Policy policy;
  std::uint64_t used = 0;
  {
    auto db = app.db.lock();
    db->exec(kTables);
    policy = read_policy(*db);
    auto month = db->cached(kUsed);
    month.step();
    used = non_negative(month.integer(0));
  }
  nlohmann::json json = nlohmann::json::object();
  json["enabled"] = policy.enabled;
  json["limit_bytes"] = policy.limit_bytes;
  json["meter"] = "application_bytes_plus_25_percent";
  json["period"] = "calendar_month_utc";
  json["provider_bill_cap"] = false;
  // A limit lowered below the usage would make the unsigned subtraction wrap, so that case reads
  // as 0.
  json["remaining_bytes"] = policy.limit_bytes > used ? policy.limit_bytes - used : 0;
  json["reservation_bytes"] = kReservationLimit;
  json["used_bytes"] = used;
  return json;
}

bool allowed(App& app) {
  const nlohmann::json current = snapshot(app);
  const auto& remaining = current["remaining_bytes"];
  return current["enabled"] == true && remaining.is_number() && remaining.get<std::uint64_t>() > 0;
}

void set_policy(App& app, bool enabled, std::uint64_t limit_bytes) {
  auto db = app.db.lock();
  db->exec(kTables);
  auto update = db->cached(kSetPolicy);
  update.bind_all(enabled ? 1 : 0, static_cast<std::int64_t>(limit_bytes));
  update.run();
}

void Meter::charge(App& app, std::uint64_t bytes) {
  if (bytes == 0) return;
  // Prepaid bytes are spent without reading the policy, so a pause takes effect only at the next
  // purchase.
  if (reserved_ >= bytes) {
    reserved_ -= bytes;
    return;
  }
  // snapshot takes the app.db lock itself, so it must run before this method locks it below.
  const nlohmann::json current = snapshot(app);
  const auto& field = current["remaining_bytes"];
  const std::uint64_t remaining = field.is_number_unsigned() ? field.get<std::uint64_t>() : 0;
  constexpr std::uint64_t kMaximum = std::numeric_limits<std::uint64_t>::max();
  // Undoes the 1.25 markup: 1000 remaining allows 800 bytes, which are charged as (800 * 5 + 3) /
  // 4 = 1000. The first branch avoids overflow in the multiplication.
  const std::uint64_t four_fifths = remaining > kMaximum / 4 ? kMaximum / 5 : remaining * 4 / 5;
  const std::uint64_t reservation = std::min(four_fifths, kReservationLimit);
  // The new block must cover the chunk alone, without the leftover reserve, so a chunk above 1 MiB
  // that the reserve cannot pay is refused.
  if (reservation < bytes) throw Error("Monthly relay allowance reached");

  auto db = app.db.lock();
  db->exec(kTables);
  // Deferred: every failure inside it, a refusal included, undoes its writes.
  core::db::Transaction transaction(*db, core::db::Transaction::Begin::kDeferred);
  // Read again because the lock was free after snapshot and the policy may have changed.
  const Policy policy = read_policy(*db);
  if (!policy.enabled) throw Error("Encrypted relay is paused in Settings");
  // Each relayed byte costs 1.25 bytes of allowance, rounded up.
  const std::uint64_t charged = (reservation * 5 + 3) / 4;
  db->cached(kNewMonth).run();
  auto update = db->cached(kCharge);
  update.bind_all(static_cast<std::int64_t>(charged),
                  static_cast<std::int64_t>(policy.limit_bytes));
  update.run();
  if (db->changes() != 1) {
    throw Error("Monthly relay allowance reached. Direct and local playback remain available");
  }
  transaction.commit();
  // Runs only after the commit, so a failed charge leaves the reserve unchanged. The leftover is
  // kept: 100 + 1048576 - 300 = 1048376.
  reserved_ = reserved_ + reservation - bytes;
}

}  // namespace direct::allowance
