#include "music/albums.hpp"
#include "music/handlers.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/reads.hpp"
#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "music/catalog.hpp"
#include "music/filter.hpp"
#include "music/revision.hpp"
#include "music/tracks.hpp"

namespace albums {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr std::uint32_t kPageSize = 60;
constexpr std::string_view kAlbumNotFound = "Album not found.";

// A column stripped of the six ASCII blanks, or NULL when what is left is one
// of the placeholders that mean "not known".
std::string normalized(std::string_view column) {
  const std::string stripped =
      "trim(" + std::string(column) + ",char(9)||char(10)||char(11)||char(12)||char(13)||' ')";
  return "CASE WHEN lower(" + stripped +
         ") IN ('','unknown','unknown album','unknown "
         "artist','<unknown>','(unknown)','n/a',"
         "'null','-') THEN NULL ELSE " +
         stripped + " END";
}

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

constexpr const char* kCatalogColumns =
    "record_album,record_artist,unknown_track,artwork_track_id,track_count,"
    "known_duration,"
    "unknown_duration_count,album_unknown,artist_unknown";

const std::string& count_sql() {
  static const std::string text =
      catalog_cte() + " SELECT count(*) FROM catalog WHERE search_match";
  return text;
}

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

const std::string& album_tracks_sql() {
  static const std::string text = identity_cte() + " SELECT " + tracks::kTrackColumns +
                                  " FROM identified WHERE record_album=?2 AND record_artist=?3 AND "
                                  "unknown_track=?4 "
                                  "ORDER BY disc,track_no,title COLLATE NOCASE,title,id";
  return text;
}

std::uint64_t unsigned_column(const core::db::Statement& row, int column) {
  const std::int64_t value = row.integer(column);
  if (value < 0) throw core::db::Error("a catalog count is negative");
  return static_cast<std::uint64_t>(value);
}

OrderedJson album_json(const CatalogAlbum& album) {
  OrderedJson value;
  value["id"] = album.id;
  value["album"] = album.record_album;
  value["album_artist"] = album.record_artist;
  value["artwork_track_id"] = album.artwork_track_id;
  value["track_count"] = album.track_count;
  value["known_duration"] = album.known_duration;
  value["unknown_duration_count"] = album.unknown_duration_count;
  value["album_unknown"] = album.album_unknown;
  value["album_artist_unknown"] = album.artist_unknown;
  return value;
}

// Decodes one UTF-8 code point at `index`; false for a malformed sequence.
bool white_space_at(std::string_view text, std::size_t index, std::size_t& length) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(index);
  std::uint32_t code = 0;
  if (lead < 0x80) {
    length = 1;
    code = lead;
  } else if ((lead & 0xe0) == 0xc0 && index + 1 < text.size()) {
    length = 2;
    code = ((lead & 0x1fu) << 6) | (byte(index + 1) & 0x3fu);
  } else if ((lead & 0xf0) == 0xe0 && index + 2 < text.size()) {
    length = 3;
    code = ((lead & 0x0fu) << 12) | ((byte(index + 1) & 0x3fu) << 6) | (byte(index + 2) & 0x3fu);
  } else {
    return false;
  }
  return (code >= 0x09 && code <= 0x0d) || code == 0x20 || code == 0x85 || code == 0xa0 ||
         code == 0x1680 || (code >= 0x2000 && code <= 0x200a) || code == 0x2028 || code == 0x2029 ||
         code == 0x202f || code == 0x205f || code == 0x3000;
}

// Strips Unicode white space from both ends (the query is valid UTF-8).
std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t length = 0;
  while (begin < text.size() && white_space_at(text, begin, length)) begin += length;
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    if (!white_space_at(text, start, length) || start + length != end) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

struct ListInput {
  std::string text;     // the search text, trimmed
  std::string pattern;  // the same as a LIKE pattern
  std::uint32_t offset = 0;
  AlbumSort sort = AlbumSort::kTitle;
};

// The catalogues last computed, one per writing connection (a process serves
// one library; tests open several), at most kKeptCatalogs.
constexpr std::size_t kKeptCatalogs = 4;
struct CatalogCache {
  std::mutex mutex;                                  // guards `kept`, held only to look or swap
  std::vector<std::shared_ptr<const Catalog>> kept;  // the most recent first
  std::mutex building;  // held while one is computed: requests meanwhile take its result
};

CatalogCache& catalog_cache() {
  static CatalogCache cache;
  return cache;
}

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
  if (auto kept = kept_catalog(cache, state, roots)) return kept;
  std::shared_ptr<const Catalog> built = build_catalog(*db, roots, state);
  std::lock_guard lock(cache.mutex);
  std::erase_if(cache.kept, [&state](const auto& catalog) {
    return catalog->state.writer == state.writer && catalog->state.commits <= state.commits;
  });
  cache.kept.insert(cache.kept.begin(), built);
  if (cache.kept.size() > kKeptCatalogs) cache.kept.pop_back();
  return built;
}

// The page answered by the catalogue's SQL itself, for searches that matching
// in memory cannot answer exactly (see Catalog::exact_search).
std::pair<std::uint64_t, OrderedJson> album_page_sql(core::db::Connection& db,
                                                     const std::string& roots,
                                                     const ListInput& input) {
  OrderedJson list = OrderedJson::array();
  auto count = db.cached(count_sql());
  count.bind_all(roots, input.pattern);
  count.step();
  const std::uint64_t total = unsigned_column(count, 0);
  auto page = db.cached(page_sql(input.sort));
  page.bind_all(roots, input.pattern, static_cast<std::int64_t>(kPageSize),
                static_cast<std::int64_t>(input.offset));
  while (page.step()) list.push_back(album_json(read_album(page)));
  return {total, std::move(list)};
}

// The folder list as the catalogue's SQL takes it (?1).
std::string current_roots(App& app) {
  return app.config.with([](Config& config) { return roots_json(config.roots); });
}

// The catalogue (or the page of a search that only the SQL answers) is read
// through one lease; the page itself is cut from memory.
std::string album_page(App& app, const ListInput& input) {
  std::uint64_t total = 0;
  OrderedJson list = OrderedJson::array();
  std::shared_ptr<const Catalog> catalog;
  {
    const std::string roots = current_roots(app);
    auto db = read_lease(app);
    catalog = current_catalog(db, roots);
    if (!searchable(*catalog, input.text)) {
      std::tie(total, list) = album_page_sql(*db, roots, input);
      catalog.reset();
    }
  }
  if (catalog) {
    const CatalogPage page =
        catalog_page(*catalog, input.text, input.sort, input.offset, kPageSize);
    total = page.total;
    for (const CatalogAlbum* album : page.albums) list.push_back(album_json(*album));
  }
  OrderedJson answer;
  answer["albums"] = std::move(list);
  answer["total"] = total;
  answer["offset"] = input.offset;
  answer["limit"] = kPageSize;
  return answer.dump();
}

std::string album_detail(App& app, const std::string& id) {
  const std::string roots = current_roots(app);
  if (!core::http::is_hex_id(id)) throw core::ApiError(std::string(kAlbumNotFound), 404);
  auto db = read_lease(app);
  const std::shared_ptr<const Catalog> catalog = current_catalog(db, roots);
  const auto found = catalog->by_id.find(id);
  if (found == catalog->by_id.end()) throw core::ApiError(std::string(kAlbumNotFound), 404);
  const CatalogAlbum& album = catalog->albums[found->second];
  OrderedJson list = OrderedJson::array();
  auto rows = db->cached(album_tracks_sql());
  rows.bind_all(roots, album.record_album, album.record_artist, album.unknown_track);
  while (rows.step()) list.push_back(tracks::to_ordered_json(tracks::read_track(rows)));
  OrderedJson answer;
  answer["album"] = album_json(album);
  answer["tracks"] = std::move(list);
  return answer.dump();
}

}  // namespace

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
  if (!std::isfinite(album.known_duration)) {
    throw core::db::Error("Album duration exceeds the supported range.");
  }
  album.unknown_duration_count = unsigned_column(row, 6);
  album.album_unknown = row.integer(7) != 0;
  album.artist_unknown = row.integer(8) != 0;
  album.id = album_id(album.record_artist, album.record_album, album.unknown_track);
  return album;
}

Reply list_route(std::shared_ptr<App> app, core::http::Request& request) {
  const core::http::Query query(request);
  ListInput input;
  input.text = trim_white_space(query.optional_string("q").value_or(""));
  input.pattern = "%" + core::db::like_escape(input.text) + "%";
  input.offset = static_cast<std::uint32_t>(
      query.optional_integer("offset", 0, std::numeric_limits<std::uint32_t>::max()).value_or(0));
  if (auto sort = query.optional_string("sort")) {
    if (*sort == "title") {
      input.sort = AlbumSort::kTitle;
    } else if (*sort == "artist") {
      input.sort = AlbumSort::kArtist;
    } else {
      core::http::Query::refuse("sort: unknown variant `" + *sort +
                                "`, expected `title` or `artist`");
    }
  }
  auto find_page = [app, input] { return album_page(*app, input); };
  std::string body = co_await core::blocking(find_page);
  co_return core::http::json_text(std::move(body));
}

Reply detail_route(std::shared_ptr<App> app, core::http::Request& request) {
  std::string id = request.param("id");
  auto find_album = [app, id] { return album_detail(*app, id); };
  std::string body = co_await core::blocking(find_album);
  co_return core::http::json_text(std::move(body));
}

}  // namespace albums
