/*
 * Reads and writes the rows of the videos table through statements cached on the connection. The
 * page query and the whole-list query are made from one text and differ only in their LIMIT, so
 * the list kept in memory has the same order as the pages read by SQL. Calls that take a
 * connection leave locking to the caller, while those that take App hold its database lock until
 * they return.
 */
#include "video/movie_store.hpp"

#include <functional>
#include <iterator>
#include <limits>

#include "app/app.hpp"

namespace video {
namespace {

constexpr std::string_view kCount = "SELECT count(*) FROM videos WHERE title LIKE ?1 ESCAPE '\\'";
constexpr std::string_view kCountAll = "SELECT count(*) FROM videos";
constexpr std::string_view kStoredMovie =
    "SELECT path,root,title,duration,captions FROM videos WHERE id=?1";
// The two-argument min picks the smaller value: 500 seconds sent for a movie of 420 are stored as
// 420.
constexpr std::string_view kStoreProgress =
    "UPDATE videos SET progress=min(?1,duration) WHERE id=?2";

// A stored number that does not fit its field is a database read error.
template <class Number>
Number unsigned_column(const core::db::Statement& statement, int column) {
  const std::int64_t value = statement.integer(column);
  // The sign goes first, since the cast would turn -1 into a huge positive number. For a 32-bit
  // field 4294967295 passes and 4294967296 throws; for a 64-bit field only the sign can fail.
  if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<Number>::max()) {
    throw core::db::Error("a movie column is out of range");
  }
  return static_cast<Number>(value);
}

}  // namespace

// Each clause ends in id, so rows with equal titles or dates still have one fixed order. Without
// it, pages cut by OFFSET could repeat or skip such rows.
const char* order_clause(std::string_view sort) {
  if (sort == "title_desc") return "title COLLATE NOCASE DESC, id";
  if (sort == "modified_asc") return "modified, title COLLATE NOCASE, id";
  if (sort == "modified_desc") return "modified DESC, title COLLATE NOCASE, id";
  // The CASE puts movies without a known duration last in both directions: 0, 90 and 30 come out
  // as 30, 90, 0 ascending and as 90, 30, 0 descending.
  if (sort == "duration_asc") {
    return "CASE WHEN duration <= 0 THEN 1 ELSE 0 END, duration, title COLLATE NOCASE, id";
  }
  if (sort == "duration_desc") {
    return "CASE WHEN duration <= 0 THEN 1 ELSE 0 END, duration DESC, title COLLATE NOCASE, id";
  }
  return "title COLLATE NOCASE, id";
}

namespace {

// Builds the texts once, on the first call, and hands out references that stay valid for the life
// of the program. The caller's sort value is only compared with the known kinds and never becomes
// part of the SQL.
const std::string& page_sql(std::string_view sort, bool whole) {
  static const auto text = [](std::string_view order, const char* limit) {
    return std::string(
               "SELECT id,title,duration,width,height,video_codec,audio_codec,format,size,"
               "progress,captions FROM videos WHERE title LIKE ?1 ESCAPE '\\' ORDER BY ") +
           std::string(order) + limit;
  };
  // The position here is the index into both vectors, with the title order at 0 as the fallback. A
  // new order also needs its clause in order_clause and its name in sort_key of movie_list.cpp, or
  // the kept list answers it in title order.
  static const std::string kinds[] = {
      "", "title_desc", "modified_asc", "modified_desc", "duration_asc", "duration_desc"};
  static const auto make = [](bool all) {
    std::vector<std::string> texts;
    for (const auto& kind : kinds) {
      // SQLite takes OFFSET only after a LIMIT, and -1 means no limit.
      texts.push_back(
          text(order_clause(kind), all ? " LIMIT -1 OFFSET ?2" : " LIMIT 100 OFFSET ?2"));
    }
    return texts;
  };
  static const std::vector<std::string> pages = make(false);
  static const std::vector<std::string> wholes = make(true);
  std::size_t index = 0;
  for (std::size_t i = 1; i < std::size(kinds); ++i) {
    if (kinds[i] == sort) index = i;
  }
  return whole ? wholes[index] : pages[index];
}

// The column numbers follow the SELECT in page_sql, so the two change together. An out-of-range
// number throws and ends the whole read, not just this row.
Movie read_movie(const core::db::Statement& rows) {
  Movie movie;
  movie.id = rows.text(0);
  movie.title = rows.text(1);
  movie.duration = rows.real(2);
  movie.width = unsigned_column<std::uint32_t>(rows, 3);
  movie.height = unsigned_column<std::uint32_t>(rows, 4);
  movie.video_codec = rows.text(5);
  movie.audio_codec = rows.text(6);
  movie.format = rows.text(7);
  movie.size = unsigned_column<std::uint64_t>(rows, 8);
  movie.progress = rows.real(9);
  try {
    movie.captions = parse_captions(rows.text(10));
  } catch (const std::exception&) {
    // Unreadable captions hide the captions, not the movie.
  }
  return movie;
}

}  // namespace

Page list_movies(core::db::Connection& db, const MovieSearch& search) {
  const std::string pattern = "%" + core::db::like_escape(search.q) + "%";
  Page page;
  auto count = db.cached(kCount);
  count.bind(1, pattern);
  count.step();
  // Counts the matches regardless of the offset, so an offset past the end gives no videos but
  // still the full total.
  page.total = static_cast<std::uint64_t>(count.integer(0));
  auto rows = db.cached(page_sql(search.sort, false));
  rows.bind_all(pattern, static_cast<std::int64_t>(search.offset));
  while (rows.step()) page.videos.push_back(read_movie(rows));
  return page;
}

void each_movie(core::db::Connection& db, std::string_view sort,
                const std::function<void(const Movie&)>& visit) {
  auto rows = db.cached(page_sql(sort, true));
  rows.bind_all("%%", std::int64_t{0});
  while (rows.step()) visit(read_movie(rows));
}

std::uint64_t movie_count(core::db::Connection& db) {
  auto movies = db.cached(kCountAll);
  movies.step();
  return static_cast<std::uint64_t>(movies.integer(0));
}

std::optional<StoredMovie> stored_movie(App& app, std::string_view id) {
  auto db = app.db.lock();
  auto statement = db->cached(kStoredMovie);
  statement.bind(1, id);
  if (!statement.step()) return std::nullopt;
  return StoredMovie{statement.text(0), statement.text(1), statement.text(2), statement.real(3),
                     statement.text(4)};
}

bool store_progress(App& app, const std::string& id, double seconds) {
  auto db = app.db.lock();
  auto statement = db->cached(kStoreProgress);
  statement.bind_all(seconds, id);
  statement.step();
  // Asked under the same lock as the UPDATE, before another write can replace the count. SQLite
  // counts matched rows, so storing an unchanged position still answers true.
  return db->changes() != 0;
}

}  // namespace video
