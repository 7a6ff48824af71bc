#pragma once
// The rows of `videos` as the movie calls and the status read and write them.
// Blocking and free of HTTP; what takes App locks App::db, what takes a
// connection runs on the caller's. Every call throws core::db::Error when the
// database fails.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "video/catalog.hpp"

struct App;

namespace video {

// The movie list's query and one page of it.
struct MovieSearch {
  std::string q;
  std::uint32_t offset = 0;
  std::string sort;
};
struct Page {
  std::uint64_t total = 0;
  std::vector<Movie> videos;
};
// The ORDER BY clause of a sort value; the ascending title order for any other.
const char* order_clause(std::string_view sort);
// The titles matching the search, counted, and up to 100 of them from its offset.
Page list_movies(core::db::Connection& db, const MovieSearch& search);
// Every movie in the order of `sort`, as the list's pages give them.
void each_movie(core::db::Connection& db, std::string_view sort,
                const std::function<void(const Movie&)>& visit);
// How many movies the catalogue holds.
std::uint64_t movie_count(core::db::Connection& db);

// One movie row's facts beyond the list's.
struct StoredMovie {
  std::string path;
  std::string root;
  std::string title;
  double duration = 0;
  std::string captions;  // the stored captions column
};
// The stored row of the movie `id`, if there is one.
std::optional<StoredMovie> stored_movie(App& app, std::string_view id);

// Stores the playback position, capped at the movie's duration; false when there
// is no such movie.
bool store_progress(App& app, const std::string& id, double seconds);

}  // namespace video
