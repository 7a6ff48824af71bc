#include "music/tracks.hpp"
#include "music/handlers.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/reads.hpp"
#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"
#include "music/filter.hpp"
#include "music/revision.hpp"

namespace tracks {
namespace {

constexpr std::size_t kPageSize = 200;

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
constexpr const char* kFavoriteSql = "UPDATE tracks SET favorite=?1 WHERE id=?2";

template <class Number>
Number checked(std::int64_t value, const char* column) {
  if (value < static_cast<std::int64_t>(std::numeric_limits<Number>::min()) ||
      static_cast<std::uint64_t>(value) > std::numeric_limits<Number>::max()) {
    throw core::db::Error(std::string("column ") + column + " holds " + std::to_string(value) +
                          ", which does not fit its type");
  }
  return static_cast<Number>(value);
}

template <class Json>
Json track_json(const Track& track) {
  Json value;
  value["id"] = track.id;
  value["title"] = track.title;
  value["artist"] = track.artist;
  value["album"] = track.album;
  value["album_artist"] = track.album_artist;
  value["track_no"] = track.track_no;
  value["disc"] = track.disc;
  value["duration"] = track.duration;
  value["format"] = track.format;
  value["size"] = track.size;
  value["favorite"] = track.favorite;
  value["modified"] = track.modified;
  value["metadata_source"] = track.metadata_source;
  return value;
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

struct Search {
  std::string pattern;
  bool favorite = false;
  std::int64_t offset = 0;
};

std::string search_page(App& app, const Search& search) {
  nlohmann::json answer;
  nlohmann::json list = nlohmann::json::array();
  {
    // One lease (one read transaction) for the count and the page, so both see
    // the same table; the page is read in the order of the index tracks_order.
    auto db = read_lease(app);
    answer["total"] = count_matches(db, search.pattern, search.favorite);

    auto page = db->cached(kPageSql);
    page.bind_all(search.pattern, search.favorite ? 1 : 0, search.offset);
    while (page.step()) list.push_back(to_json(read_track(page)));
  }
  answer["tracks"] = std::move(list);
  return answer.dump();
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

nlohmann::json to_json(const Track& track) {
  return track_json<nlohmann::json>(track);
}

nlohmann::ordered_json to_ordered_json(const Track& track) {
  return track_json<nlohmann::ordered_json>(track);
}

Reply list(std::shared_ptr<App> app, core::http::Request& request) {
  const core::http::Query query(request);
  Search search;
  search.pattern = "%" + core::db::like_escape(query.optional_string("q").value_or("")) + "%";
  search.offset =
      query.optional_integer("offset", 0, std::numeric_limits<std::uint32_t>::max()).value_or(0);
  search.favorite = query.optional_boolean("favorite").value_or(false);
  auto find_page = [app, search] { return search_page(*app, search); };
  std::string body = co_await core::blocking(find_page);
  co_return core::http::json_text(std::move(body));
}

Reply favorite(std::shared_ptr<App> app, core::http::Request& request) {
  std::string id = request.param("id");
  const nlohmann::json body = core::http::json_body(request);
  const bool mark = core::http::JsonFields(body, "struct Favorite").boolean("favorite");
  auto mark_favorite = [app, id, mark] {
    auto db = app->db.lock();
    db->cached(kFavoriteSql).bind_all(mark ? 1 : 0, id).run();
    return db->changes() > 0;
  };
  const bool changed = co_await core::blocking(mark_favorite);
  if (!changed) throw core::ApiError("Track not found.", 404);
  co_return core::http::json_text(R"({"ok":true})");
}

}  // namespace tracks
