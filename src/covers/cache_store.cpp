/*
 * Keeps looked-up covers in SQLite, where a NULL image stands for a search that found nothing.
 * read_cache tells an unknown key from such a miss, and write_cache replaces the row and then
 * trims by total size and by row count. Both take the database lock for their whole run.
 */
#include "covers/cache_store.hpp"

#include "app/app.hpp"
#include "core/db.hpp"

namespace covers {
namespace {

// At most this many bytes of pictures are kept; past it the 300 oldest go.
constexpr std::int64_t kCacheBytes = 134'217'728;

// A picture has no expiry, while a miss counts only for 86400 seconds after it was written; an
// older one reads as unknown and is searched again.
constexpr const char* kCacheReadSql =
    "SELECT image FROM cover_cache WHERE key=?1 AND (image IS NOT NULL OR "
    "checked>unixepoch()-86400)";
constexpr const char* kCacheWriteSql =
    "INSERT OR REPLACE INTO cover_cache VALUES(?1,?2,unixepoch(),?3)";
constexpr const char* kCacheSizeSql = "SELECT coalesce(sum(length(image)),0) FROM cover_cache";
constexpr const char* kCacheTrimOldestSql =
    "DELETE FROM cover_cache WHERE key IN (SELECT key FROM cover_cache ORDER BY checked ASC LIMIT "
    "300)";
// LIMIT -1 means no limit, so this skips the 2000 newest rows and deletes the rest: 2003 rows lose
// 3.
constexpr const char* kCacheKeepNewestSql =
    "DELETE FROM cover_cache WHERE key IN (SELECT key FROM cover_cache ORDER BY checked DESC LIMIT "
    "-1 "
    "OFFSET 2000)";

}  // namespace

void schema(core::db::Connection& connection) {
  connection.exec(
      "CREATE TABLE IF NOT EXISTS cover_cache(key TEXT PRIMARY KEY,image BLOB,checked INTEGER NOT "
      "NULL,provider TEXT NOT NULL);");
}

std::optional<std::optional<std::string>> read_cache(App& app, const std::string& key) {
  try {
    auto db = app.db.lock();
    auto statement = db->prepare(kCacheReadSql);
    statement.bind(1, key);
    if (!statement.step()) return std::nullopt;
    // A NULL column still fills the outer optional, which is how a remembered miss differs from no
    // row.
    return statement.optional_text(0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_cache(App& app, const std::string& key, const std::optional<std::string>& image,
                 const std::string& kind) {
  auto db = app.db.lock();
  const auto attempt = [](auto&& work) {
    try {
      work();
    } catch (const std::exception&) {
      // The cache is best effort: a failed write or trim costs a lookup later.
    }
  };
  attempt([&] {
    auto statement = db->prepare(kCacheWriteSql);
    statement.bind(1, key);
    if (image) {
      statement.bind_blob(2, *image);
    } else {
      statement.bind(2, core::db::Null{});
    }
    statement.bind(3, kind == "music" ? "MusicBrainz / Cover Art Archive" : "TMDB");
    statement.run();
  });
  attempt([&] {
    auto size = db->prepare(kCacheSizeSql);
    if (size.step() && size.integer(0) > kCacheBytes) db->exec(kCacheTrimOldestSql);
  });
  attempt([&] { db->exec(kCacheKeepNewestSql); });
}

}  // namespace covers
