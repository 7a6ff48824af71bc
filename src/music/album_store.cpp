/*
 * Groups the visible tracks of the configured folders into albums with SQL, then answers list
 * pages and single albums from the result. The result stays in a process-wide cache keyed by
 * library state and folder string: find_albums and find_album build it on a miss, kept_albums only
 * looks. The grouping and the track query share identity_cte, so an album's three keys select its
 * tracks by the same rules that grouped them. Pages point into the catalogue or into their own
 * `read` vector, which must outlive those pointers.
 */
#include "music/album_store.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/reads.hpp"
#include "core/db.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "music/filter.hpp"
#include "music/revision.hpp"

namespace albums {
namespace {

// A column stripped of the six ASCII blanks, or NULL when what is left is one
// of the placeholders that mean "not known".
std::string normalized(std::string_view column) {
  // The column name is pasted into the SQL text, so pass only fixed names. ' N/A ' is trimmed and
  // lowered to 'n/a' and becomes NULL; a NULL column stays NULL.
  const std::string stripped =
      "trim(" + std::string(column) + ",char(9)||char(10)||char(11)||char(12)||char(13)||' ')";
  return "CASE WHEN lower(" + stripped +
         ") IN ('','unknown','unknown album','unknown "
         "artist','<unknown>','(unknown)','n/a',"
         "'null','-') THEN NULL ELSE " +
         stripped + " END";
}

// Three steps: pick the tracks below the folders in ?1, normalize their names, then derive the
// album keys. The artist key falls back from album artist to track artist to a fixed text. A track
// without an album name carries its own id in unknown_track, so two such tracks form two albums
// instead of one large "Unknown album".
std::string build_identity_cte() {
  return std::string("WITH eligible AS (SELECT ") + tracks::kTrackColumns +
         " FROM tracks WHERE root IN (SELECT value FROM json_each(?1)) AND " + kVisibleTracks +
         "),normalized AS (SELECT *," + normalized("album") + " AS normalized_album," +
         normalized("album_artist") + " AS normalized_album_artist," + normalized("artist") +
         " AS normalized_artist FROM eligible),"
         "identified AS (SELECT *,coalesce(normalized_album,'Unknown album') "
         "AS record_album,"
         "coalesce(normalized_album_artist,normalized_artist,'Unknown artist') "
         "AS record_artist,"
         "CASE WHEN normalized_album IS NULL THEN id ELSE '' END AS "
         "unknown_track,"
         "normalized_album IS NULL AS album_unknown,"
         "(normalized_album_artist IS NULL AND normalized_artist IS NULL) AS "
         "artist_unknown "
         "FROM normalized)";
}

// Durations above 0 and not infinite are usable; the others are counted apart.
constexpr const char* kUsable = "(duration>0 AND duration<=1.7976931348623157e308)";

// read_album reads these by position, 0 to 8, so a change of order here must be made there too.
constexpr const char* kCatalogColumns =
    "record_album,record_artist,unknown_track,artwork_track_id,track_count,"
    "known_duration,"
    "unknown_duration_count,album_unknown,artist_unknown";

// The catalogue has one row per album, so this counts matching albums, not tracks.
const std::string& count_sql() {
  static const std::string text =
      catalog_cte() + " SELECT count(*) FROM catalog WHERE search_match";
  return text;
}

// The case-insensitive keys come first, then the exact ones and unknown_track. Together they
// include the whole grouping key, so no two rows tie and consecutive pages neither repeat nor skip
// an album while the data stays the same.
const std::string& page_sql(AlbumSort sort) {
  static const std::string by_title =
      catalog_cte() + " SELECT " + kCatalogColumns +
      " FROM catalog WHERE search_match ORDER BY record_album COLLATE "
      "NOCASE,record_artist COLLATE "
      "NOCASE,record_album,record_artist,unknown_track LIMIT ?3 OFFSET ?4";
  static const std::string by_artist =
      catalog_cte() + " SELECT " + kCatalogColumns +
      " FROM catalog WHERE search_match ORDER BY record_artist COLLATE "
      "NOCASE,record_album COLLATE "
      "NOCASE,record_artist,record_album,unknown_track LIMIT ?3 OFFSET ?4";
  return sort == AlbumSort::kTitle ? by_title : by_artist;
}

// Parameters ?2 to ?4 are the grouping key of one album. The final id settles the order of tracks
// equal in disc, number and title.
const std::string& album_tracks_sql() {
  static const std::string text = identity_cte() + " SELECT " + tracks::kTrackColumns +
                                  " FROM identified WHERE record_album=?2 AND record_artist=?3 AND "
                                  "unknown_track=?4 "
                                  "ORDER BY disc,track_no,title COLLATE NOCASE,title,id";
  return text;
}

std::uint64_t unsigned_column(const core::db::Statement& row, int column) {
  // Without the check a -1 would be cast to 18446744073709551615.
  const std::int64_t value = row.integer(column);
  if (value < 0) throw core::db::Error("a catalog count is negative");
  return static_cast<std::uint64_t>(value);
}

// The catalogues last computed, one per writing connection (a process serves
// one library; tests open several), at most kKeptCatalogs.
constexpr std::size_t kKeptCatalogs = 4;
// When both locks are needed, `building` is taken before `mutex`; the reverse order could deadlock
// with current_catalog.
struct CatalogCache {
  std::mutex mutex;                                  // guards `kept`, held only to look or swap
  std::vector<std::shared_ptr<const Catalog>> kept;  // the most recent first
  std::mutex building;  // held while one is computed: requests meanwhile take its result
};

CatalogCache& catalog_cache() {
  static CatalogCache cache;
  return cache;
}

// Both state and folder string must match exactly, so the same folders in another order count as a
// miss. The returned shared_ptr keeps the catalogue alive even if it is dropped from the cache
// afterwards.
std::shared_ptr<const Catalog> kept_catalog(CatalogCache& cache, const library::LibraryState& state,
                                            const std::string& roots) {
  std::lock_guard lock(cache.mutex);
  for (const auto& catalog : cache.kept) {
    if (catalog->state == state && catalog->roots == roots) return catalog;
  }
  return nullptr;
}

// The catalogue of the current library and folder list, computed once for each
// state of both (see LibraryState) from the lease `db`.
std::shared_ptr<const Catalog> current_catalog(core::db::ReadPool::Lease& db,
                                               const std::string& roots) {
  CatalogCache& cache = catalog_cache();
  const library::LibraryState state = library::library_state(db);
  if (auto kept = kept_catalog(cache, state, roots)) return kept;
  std::lock_guard building(cache.building);
  // Looks again because another thread may have finished this very catalogue while this one waited
  // for `building`.
  if (auto kept = kept_catalog(cache, state, roots)) return kept;
  // Runs without `mutex`, so lookups of kept catalogues do not wait for the build.
  std::shared_ptr<const Catalog> built = build_catalog(*db, roots, state);
  std::lock_guard lock(cache.mutex);
  // Drops what this build replaces: after building commit 7, the same writer's catalogues for 5
  // and for 7 with other folders go, while one for 9 stays, since a slower reader must not evict a
  // newer result.
  std::erase_if(cache.kept, [&state](const auto& catalog) {
    return catalog->state.writer == state.writer && catalog->state.commits <= state.commits;
  });
  cache.kept.insert(cache.kept.begin(), built);
  // Lookups do not reorder the list, so the last entry is the one built longest ago. One insertion
  // can exceed the bound by one at most.
  if (cache.kept.size() > kKeptCatalogs) cache.kept.pop_back();
  return built;
}

// The page answered by the catalogue's SQL itself, for searches that matching
// in memory cannot answer exactly (see Catalog::exact_search).
void album_page_sql(core::db::Connection& db, const std::string& roots, const AlbumQuery& query,
                    AlbumPage& found) {
  auto count = db.cached(count_sql());
  count.bind_all(roots, query.pattern);
  count.step();
  found.total = unsigned_column(count, 0);
  auto page = db.cached(page_sql(query.sort));
  // The binding order follows ?1 to ?4, limit before offset: 60 and 120 give the third page.
  page.bind_all(roots, query.pattern, static_cast<std::int64_t>(query.limit),
                static_cast<std::int64_t>(query.offset));
  while (page.step()) found.read.push_back(read_album(page));
  // Pointers are taken only once `read` is complete, because a growing vector moves its elements
  // and would leave earlier pointers dangling.
  for (const CatalogAlbum& album : found.read) found.albums.push_back(&album);
}

}  // namespace

// The folder list as the catalogue's SQL takes it (?1).
std::string current_roots(App& app) {
  return app.config.with([](Config& config) { return roots_json(config.roots); });
}

// The catalogue (or the page of a search that only the SQL answers) is read
// through one lease; the page itself is cut from memory.
AlbumPage find_albums(App& app, const std::string& roots, const AlbumQuery& query) {
  AlbumPage found;
  {
    // The inner block returns the lease before the page is cut, which needs no database.
    auto db = read_lease(app);
    found.catalog = current_catalog(db, roots);
    if (!searchable(*found.catalog, query.text)) {
      // The SQL page points into `read` alone, so it need not hold the catalogue.
      found.catalog.reset();
      album_page_sql(*db, roots, query, found);
      return found;
    }
  }
  CatalogPage page =
      catalog_page(*found.catalog, query.text, query.sort, query.offset, query.limit);
  found.total = page.total;
  found.albums = std::move(page.albums);
  return found;
}

std::optional<AlbumPage> kept_albums(App& app, const std::string& roots, const AlbumQuery& query) {
  // A search may need the SQL fallback, which reads the database, so any text is left to
  // find_albums.
  if (!query.text.empty()) return std::nullopt;
  const std::optional<ReadStamp> stamp = read_stamp(app);
  if (!stamp) return std::nullopt;
  AlbumPage found;
  found.catalog =
      kept_catalog(catalog_cache(), library::LibraryState{stamp->writer, stamp->commits}, roots);
  // A miss is not an error: the caller falls back to find_albums, which builds the catalogue.
  if (!found.catalog) return std::nullopt;
  CatalogPage page = catalog_page(*found.catalog, {}, query.sort, query.offset, query.limit);
  found.total = page.total;
  found.albums = std::move(page.albums);
  return found;
}

std::optional<AlbumDetail> find_album(App& app, const std::string& roots, const std::string& id) {
  auto db = read_lease(app);
  AlbumDetail found;
  found.catalog = current_catalog(db, roots);
  const auto in_catalog = found.catalog->by_id.find(id);
  if (in_catalog == found.catalog->by_id.end()) return std::nullopt;
  // Points into the catalogue that `found.catalog` holds, so the two must stay together.
  found.album = &found.catalog->albums[in_catalog->second];
  // The id is a digest and cannot be turned back into names, so the track query takes the keys
  // from the catalogue entry.
  auto rows = db->cached(album_tracks_sql());
  rows.bind_all(roots, found.album->record_album, found.album->record_artist,
                found.album->unknown_track);
  while (rows.step()) found.tracks.push_back(tracks::read_track(rows));
  return found;
}

// Folds the identified tracks into one row per album; ?2 is the search pattern, and one matching
// track is enough to make its album match. Durations of 200, 0 and NULL give a known duration of
// 200 and an unknown count of 2, as a NULL comparison falls to the ELSE branch.
const std::string& catalog_cte() {
  static const std::string text =
      identity_cte() +
      ",catalog AS (SELECT record_album,record_artist,unknown_track,min(id) AS "
      "artwork_track_id,"
      "count(*) AS track_count,total(CASE WHEN " +
      kUsable + " THEN duration ELSE 0 END) AS known_duration,sum(CASE WHEN " + kUsable +
      " THEN 0 ELSE 1 END) AS unknown_duration_count,max(album_unknown) AS "
      "album_unknown,"
      "max(artist_unknown) AS artist_unknown,max(record_album LIKE ?2 ESCAPE "
      "'\\' OR "
      "record_artist LIKE ?2 ESCAPE '\\' OR title LIKE ?2 ESCAPE '\\' OR "
      "artist LIKE ?2 ESCAPE "
      "'\\') AS search_match FROM identified GROUP BY "
      "record_album,record_artist,unknown_track)";
  return text;
}

std::string roots_json(const std::vector<std::filesystem::path>& roots) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& root : roots) {
    // One bad path fails the whole list. An empty list gives [], which makes no track eligible.
    if (!core::valid_utf8(root.native())) {
      throw std::runtime_error("path contains invalid UTF-8 characters");
    }
    list.push_back(root.native());
  }
  return list.dump();
}

const std::string& identity_cte() {
  static const std::string text = build_identity_cte();
  return text;
}

// Each part is preceded by its length as eight bytes, highest first, so "ab","c" and "a","bc" hash
// different input. A length of 5 is seven zero bytes and then 5. Changing the prefix, the order or
// the length format changes every album id, and ids held by clients stop resolving.
std::string album_id(std::string_view record_artist, std::string_view record_album,
                     std::string_view unknown_track) {
  std::string bytes = "tamorix-album-v1";
  for (std::string_view part : {record_artist, record_album, unknown_track}) {
    const std::uint64_t length = part.size();
    for (int shift = 56; shift >= 0; shift -= 8) {
      bytes.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    bytes.append(part);
  }
  return core::digest(bytes);
}

CatalogAlbum read_album(const core::db::Statement& row) {
  CatalogAlbum album;
  album.record_album = row.text(0);
  album.record_artist = row.text(1);
  album.unknown_track = row.text(2);
  album.artwork_track_id = row.text(3);
  album.track_count = unsigned_column(row, 4);
  album.known_duration = row.real(5);
  // Each usable duration is finite, yet their sum can overflow: two of 1.7e308 add up to infinity.
  if (!std::isfinite(album.known_duration)) {
    throw core::db::Error("Album duration exceeds the supported range.");
  }
  album.unknown_duration_count = unsigned_column(row, 6);
  album.album_unknown = row.integer(7) != 0;
  album.artist_unknown = row.integer(8) != 0;
  album.id = album_id(album.record_artist, album.record_album, album.unknown_track);
  return album;
}

}  // namespace albums
