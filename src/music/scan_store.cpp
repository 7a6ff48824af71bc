#include "music/scan_store.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "app/app.hpp"
#include "app/reads.hpp"
#include "core/db.hpp"
#include "core/text.hpp"

namespace library {
namespace {

// How long one of the writer's transactions may hold the database lock.
constexpr std::chrono::milliseconds kLongestHold{100};

// A found file's row: whether it is unchanged, and whether it is this folder's.
constexpr const char* kLookupSql =
    "SELECT size=?2 AND modified=?3 AND metadata_revision=?4,root=?5 FROM tracks WHERE id=?1";
constexpr const char* kKnownSql = "SELECT EXISTS(SELECT 1 FROM tracks WHERE id=?1)";
constexpr const char* kStoreSql =
    "INSERT INTO tracks(id,path,root,title,artist,album,album_artist,track_no,disc,duration,format,"
    "size,modified,metadata_revision,metadata_source) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15) ON CONFLICT(id) DO UPDATE SET "
    "title=excluded.title,artist=excluded.artist,album=excluded.album,"
    "album_artist=excluded.album_artist,track_no=excluded.track_no,disc=excluded.disc,"
    "duration=excluded.duration,format=excluded.format,size=excluded.size,"
    "modified=excluded.modified,metadata_revision=excluded.metadata_revision,"
    "metadata_source=excluded.metadata_source";
// The purge compares the folder's stored ids with the ids the walk found, in
// memory, and deletes the rest in the same transaction.
constexpr const char* kStoredIdsSql = "SELECT id FROM tracks WHERE root=?1";
constexpr const char* kStoredCountSql = "SELECT count(*) FROM tracks WHERE root=?1";
constexpr const char* kRemoveSql = "DELETE FROM tracks WHERE id=?1";

std::string format_of(const std::string& path) {
  const auto dot = path.rfind('.');
  return core::ascii_upper(dot == std::string::npos ? std::string() : path.substr(dot + 1));
}

}  // namespace

Looked look_up_batch(App& app, const std::string& root, const std::vector<Lookup>& batch) {
  Looked looked;
  auto db = read_lease(app);
  auto lookup = db->cached(kLookupSql);
  for (const Lookup& file : batch) {
    lookup.reset();
    lookup.bind_all(file.id, file.size, file.modified, metadata::kRevision, root);
    const bool stored = lookup.step();
    if (!stored || lookup.integer(0) == 0) looked.changed.push_back(file.position);
    // A file without a row gets one of this folder's; a file stored under
    // another folder (nested folders) is not among this folder's rows.
    if (!stored || lookup.integer(1) != 0) ++looked.owned;
  }
  return looked;
}

Warnings store_rows(App& app, const std::string& root, const std::vector<Row>& rows) {
  Warnings warnings;
  core::db::in_short_transactions(
      app.db, rows, kLongestHold, [&](core::db::Connection& db, const Row& row) {
        const Reading& reading = row.reading;
        if (reading.failed) {
          auto known = db.cached(kKnownSql);
          known.bind_all(row.id);
          known.step();
          const bool exists = known.integer(0) != 0;
          if (exists) {
            warnings.emplace_back(row.position, "Could not read metadata: " + row.path);
            return;
          }
        }
        const metadata::Resolved& resolved = reading.resolved;
        auto store = db.cached(kStoreSql);
        store.bind_all(row.id, row.path, root, resolved.title, resolved.artist, resolved.album,
                       resolved.album_artist, static_cast<std::int64_t>(resolved.track_no),
                       static_cast<std::int64_t>(resolved.disc), reading.duration,
                       format_of(row.path), row.size, row.modified, metadata::kRevision,
                       resolved.source);
        store.run();
      });
  return warnings;
}

Purge purge(App& app, const std::string& root, const std::vector<Item>& items, std::size_t owned) {
  std::size_t files = 0;
  for (const Item& item : items) files += item.is_file ? 1 : 0;
  auto db = app.db.lock();
  core::db::Transaction transaction(*db);
  // Every found file has a row now. When the folder holds exactly as many
  // rows as the found files it owns, those are all of its rows: none is gone.
  {
    auto count = db->cached(kStoredCountSql);
    count.bind_all(root);
    count.step();
    const bool none_gone = files > 0 && count.integer(0) == static_cast<std::int64_t>(owned);
    if (none_gone) return Purge::kDone;
  }
  std::vector<std::string_view> found;
  found.reserve(files);
  for (const Item& item : items) {
    if (item.is_file) found.push_back(item.id);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> gone;
  bool stored_any = false;
  auto stored = db->cached(kStoredIdsSql);
  stored.bind_all(root);
  while (stored.step()) {
    stored_any = true;
    std::string id = stored.text(0);
    if (!std::binary_search(found.begin(), found.end(), std::string_view(id))) {
      gone.push_back(std::move(id));
    }
  }
  if (stored_any && found.empty()) return Purge::kNothingFound;
  auto remove = db->cached(kRemoveSql);
  for (const std::string& id : gone) {
    remove.reset();
    remove.bind_all(id);
    remove.run();
  }
  transaction.commit();
  return Purge::kDone;
}

}  // namespace library
