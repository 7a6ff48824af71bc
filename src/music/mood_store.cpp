/*
 * Stores the mood labels of tracks as text, one row per track, without checking their form. The
 * calls that take an App hold the database lock from their first access to their return, and need
 * the table that schema creates.
 */
#include "music/mood_store.hpp"

#include "app/app.hpp"
#include "core/db.hpp"

namespace moods {
namespace {

// The join leaves out labels whose track is gone from tracks.
constexpr const char* kListSql =
    "SELECT track,labels FROM track_moods JOIN tracks ON tracks.id=track ORDER BY track LIMIT "
    "100000";
constexpr const char* kExistsSql = "SELECT EXISTS(SELECT 1 FROM tracks WHERE id=?1)";
constexpr const char* kLabelsSql = "SELECT labels FROM track_moods WHERE track=?1";
// Saving again replaces the earlier labels rather than adding to them.
constexpr const char* kSaveSql =
    "INSERT INTO track_moods(track,labels) VALUES(?1,?2) ON CONFLICT(track) DO UPDATE SET "
    "labels=excluded.labels";

bool track_exists(core::db::Connection& db, const std::string& id) {
  auto exists = db.cached(kExistsSql);
  exists.bind(1, id);
  exists.step();
  const bool found = exists.integer(0) != 0;
  return found;
}

}  // namespace

void schema(core::db::Connection& connection) {
  connection.exec(
      "CREATE TABLE IF NOT EXISTS track_moods(track TEXT PRIMARY KEY,labels TEXT NOT NULL);");
}

std::vector<std::pair<std::string, std::string>> stored_labels(App& app) {
  std::vector<std::pair<std::string, std::string>> items;
  auto db = app.db.lock();
  auto rows = db->cached(kListSql);
  while (rows.step()) items.emplace_back(rows.text(0), rows.text(1));
  return items;
}

std::optional<std::string> labels_of(App& app, const std::string& id) {
  auto db = app.db.lock();
  if (!track_exists(*db, id)) return std::nullopt;
  auto row = db->cached(kLabelsSql);
  row.bind(1, id);
  // A known track without stored labels yields "[]", which keeps it apart from the unknown track
  // above.
  return row.step() ? row.text(0) : "[]";
}

bool store_labels(App& app, const std::string& id, const std::string& labels) {
  auto db = app.db.lock();
  // The existence check and the write share one transaction; an unknown track returns before
  // anything is written.
  core::db::Transaction transaction(*db);
  if (!track_exists(*db, id)) return false;
  db->cached(kSaveSql).bind_all(id, labels).run();
  transaction.commit();
  return true;
}

}  // namespace moods
