#include "music/track_store.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/reads.hpp"
#include "core/db.hpp"
#include "music/filter.hpp"
#include "music/revision.hpp"

namespace tracks {
namespace {

constexpr std::string_view kCountKnown =
    "SELECT count(*) FROM tracks WHERE id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kStoredFile = "SELECT path,root FROM tracks WHERE id=?1";
constexpr std::string_view kDuration = "SELECT duration FROM tracks WHERE id=?1";
constexpr std::string_view kAlbumPlace = "SELECT root,album,album_artist FROM tracks WHERE id=?1";
constexpr std::string_view kAlbumMates =
    "SELECT id FROM tracks WHERE root=?1 AND album=?2 AND album_artist=?3 AND id<>?4 "
    "ORDER BY disc,track_no,id LIMIT 12";

// The search condition; ?1 is the LIKE pattern, ?2 the favourite filter (0 or
// 1).
const std::string kCondition = std::string(
                                   "(title LIKE ?1 ESCAPE '\\' OR artist LIKE ?1 ESCAPE '\\' OR "
                                   "album LIKE ?1 "
                                   "ESCAPE '\\') AND (?2=0 OR favorite=1) AND ") +
                               kVisibleTracks;
const std::string kCountSql = "SELECT count(*) FROM tracks WHERE " + kCondition;
// The counts without a search text: the pattern "%%" matches every stored text
// (the columns are NOT NULL), so only the favourite filter and visibility
// remain. With the filter, the favourites are tested one by one; without it,
// every row less the hidden ones, each count read from an index (see
// kHiddenTracks).
const std::string kCountFavoriteSql =
    std::string("SELECT count(*) FROM tracks WHERE favorite=1 AND ") + kVisibleTracks;
const std::string kCountVisibleSql =
    "SELECT (SELECT count(*) FROM tracks) - (SELECT count(*) FROM tracks WHERE " + kHiddenTracks +
    ")";
const std::string kPageSql = std::string("SELECT ") + kTrackColumns + " FROM tracks WHERE " +
                             kCondition +
                             " ORDER BY artist COLLATE NOCASE,album COLLATE NOCASE,disc,track_no,"
                             "title COLLATE NOCASE LIMIT 200 OFFSET ?3";
constexpr std::string_view kFavoriteSql = "UPDATE tracks SET favorite=?1 WHERE id=?2";

template <class Number>
Number checked(std::int64_t value, const char* column) {
  if (value < static_cast<std::int64_t>(std::numeric_limits<Number>::min()) ||
      static_cast<std::uint64_t>(value) > std::numeric_limits<Number>::max()) {
    throw core::db::Error(std::string("column ") + column + " holds " + std::to_string(value) +
                          ", which does not fit its type");
  }
  return static_cast<Number>(value);
}

// Counts made for the current state of the library. The count is the costly
// half of a page: it tests the texts and the path of every row, while the page
// is read in index order and stops after its rows. At most kKeptCounts, all
// dropped when the state changes.
constexpr std::size_t kKeptCounts = 64;
struct CountCache {
  std::mutex mutex;
  library::LibraryState state;
  std::map<std::pair<std::string, bool>, std::uint64_t> counts;
};

CountCache& count_cache() {
  static CountCache cache;
  return cache;
}

std::uint64_t count_matches(core::db::ReadPool::Lease& db, const std::string& pattern,
                            bool favorite) {
  CountCache& cache = count_cache();
  const library::LibraryState state = library::library_state(db);
  const auto key = std::make_pair(pattern, favorite);
  {
    std::lock_guard lock(cache.mutex);
    // A read that began before the kept state was reached neither uses nor
    // replaces its counts.
    const bool older = cache.state.writer == state.writer && state.commits < cache.state.commits;
    if (!older && !(cache.state == state)) {
      cache.state = state;
      cache.counts.clear();
    }
    if (auto found = cache.counts.find(key); !older && found != cache.counts.end()) {
      return found->second;
    }
  }
  const bool everything = pattern == "%%";
  auto count =
      db->cached(everything ? (favorite ? kCountFavoriteSql : kCountVisibleSql) : kCountSql);
  if (!everything) count.bind_all(pattern, favorite ? 1 : 0);
  count.step();
  const auto total = checked<std::uint64_t>(count.integer(0), "count");
  std::lock_guard lock(cache.mutex);
  if (cache.state == state) {
    if (cache.counts.size() >= kKeptCounts) cache.counts.clear();
    cache.counts.emplace(key, total);
  }
  return total;
}

}  // namespace

Track read_track(const core::db::Statement& row) {
  Track track;
  track.id = row.text(0);
  track.title = row.text(1);
  track.artist = row.text(2);
  track.album = row.text(3);
  track.album_artist = row.text(4);
  track.track_no = checked<std::uint32_t>(row.integer(5), "track_no");
  track.disc = checked<std::uint32_t>(row.integer(6), "disc");
  track.duration = row.real(7);
  track.format = row.text(8);
  track.size = checked<std::uint64_t>(row.integer(9), "size");
  track.favorite = row.integer(10) != 0;
  track.modified = row.integer(11);
  track.metadata_source = row.text(12);
  return track;
}

std::uint64_t visible_count(core::db::ReadPool::Lease& db) {
  return count_matches(db, "%%", false);
}

TrackPage find_tracks(App& app, const TrackSearch& search) {
  TrackPage found;
  // One lease (one read transaction) for the count and the page, so both see
  // the same table; the page is read in the order of the index tracks_order.
  auto db = read_lease(app);
  found.total = count_matches(db, search.pattern, search.favorite);
  auto page = db->cached(kPageSql);
  page.bind_all(search.pattern, search.favorite ? 1 : 0, search.offset);
  while (page.step()) found.tracks.push_back(read_track(page));
  return found;
}

bool mark_favorite(App& app, const std::string& id, bool favorite) {
  auto db = app.db.lock();
  db->cached(kFavoriteSql).bind_all(favorite ? 1 : 0, id).run();
  return db->changes() > 0;
}

std::size_t count_known(App& app, const std::set<std::string>& ids) {
  const std::string list = nlohmann::json(ids).dump();
  auto db = app.db.lock();
  auto statement = db->cached(kCountKnown);
  statement.bind(1, list);
  statement.step();
  return static_cast<std::size_t>(statement.integer(0));
}

std::optional<StoredFile> stored_file(App& app, std::string_view id) {
  auto db = read_lease(app);
  auto statement = db->cached(kStoredFile);
  statement.bind(1, id);
  if (!statement.step()) return std::nullopt;
  return StoredFile{statement.text(0), statement.text(1)};
}

std::optional<double> stored_duration(App& app, std::string_view id) {
  auto db = app.db.lock();
  auto statement = db->cached(kDuration);
  statement.bind(1, id);
  if (statement.step() && statement.is_number(0)) return statement.real(0);
  return std::nullopt;
}

std::optional<AlbumPlace> album_place(App& app, const std::string& id) {
  auto db = app.db.lock();
  auto statement = db->cached(kAlbumPlace);
  statement.bind(1, id);
  if (!statement.step()) return std::nullopt;
  return AlbumPlace{statement.text(0), statement.text(1), statement.text(2)};
}

std::vector<std::string> album_mates(App& app, const AlbumPlace& place, const std::string& id) {
  std::vector<std::string> ids;
  auto db = app.db.lock();
  auto statement = db->cached(kAlbumMates);
  statement.bind_all(place.root, place.album, place.album_artist, id);
  while (statement.step()) {
    try {
      ids.push_back(statement.text(0));
    } catch (const core::db::Error&) {
      // An unreadable row is skipped.
    }
  }
  return ids;
}

}  // namespace tracks
