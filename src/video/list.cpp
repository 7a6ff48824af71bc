#include "video/handlers.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/reads.hpp"
#include "auth/auth.hpp"
#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"
#include "platform/platform.hpp"
#include "video/catalog.hpp"

namespace video {
namespace {

namespace fs = std::filesystem;
using core::http::Request;
using core::http::Response;

constexpr const char* kCount = "SELECT count(*) FROM videos WHERE title LIKE ?1 ESCAPE '\\'";

// A stored number that does not fit its field is a database read error.
template <class Number>
Number unsigned_column(const core::db::Statement& statement, int column) {
  const std::int64_t value = statement.integer(column);
  if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<Number>::max()) {
    throw core::db::Error("a movie column is out of range");
  }
  return static_cast<Number>(value);
}

// One page with the two tool flags, read under one lock.
struct Answer {
  Page page;
  bool ffprobe = false;
  bool ffmpeg = false;
};

}  // namespace

const char* order_clause(std::string_view sort) {
  if (sort == "title_desc") return "title COLLATE NOCASE DESC, id";
  if (sort == "modified_asc") return "modified, title COLLATE NOCASE, id";
  if (sort == "modified_desc") return "modified DESC, title COLLATE NOCASE, id";
  if (sort == "duration_asc") {
    return "CASE WHEN duration <= 0 THEN 1 ELSE 0 END, duration, title COLLATE NOCASE, id";
  }
  if (sort == "duration_desc") {
    return "CASE WHEN duration <= 0 THEN 1 ELSE 0 END, duration DESC, title COLLATE NOCASE, id";
  }
  return "title COLLATE NOCASE, id";
}

Page list_movies(core::db::Connection& db, const MovieSearch& search) {
  const std::string pattern = "%" + core::db::like_escape(search.q) + "%";
  Page page;
  auto count = db.cached(kCount);
  count.bind(1, pattern);
  count.step();
  page.total = static_cast<std::uint64_t>(count.integer(0));
  const std::string sql =
      std::string(
          "SELECT id,title,duration,width,height,video_codec,audio_codec,format,size,"
          "progress,captions FROM videos WHERE title LIKE ?1 ESCAPE '\\' ORDER BY ") +
      order_clause(search.sort) + " LIMIT 100 OFFSET ?2";
  auto rows = db.cached(sql);
  rows.bind_all(pattern, static_cast<std::int64_t>(search.offset));
  while (rows.step()) {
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
    page.videos.push_back(std::move(movie));
  }
  return page;
}

Reply list(std::shared_ptr<App> app, Request& request) {
  const core::http::Query query(request);
  MovieSearch search;
  search.q = query.optional_string("q").value_or("");
  search.offset =
      static_cast<std::uint32_t>(query.optional_integer("offset", 0, 0xFFFFFFFF).value_or(0));
  search.sort = query.optional_string("sort").value_or("");
  auto find_page = [app, search] {
    Answer answer;
    {
      // The count and the page come from one read, beside the writer.
      auto db = read_lease(*app);
      answer.page = list_movies(*db, search);
    }
    answer.ffprobe = platform::tool("ffprobe").has_value();
    answer.ffmpeg = platform::tool("ffmpeg").has_value();
    return answer;
  };
  const Answer answer = co_await core::blocking(find_page);
  nlohmann::json videos = nlohmann::json::array();
  for (const auto& movie : answer.page.videos) videos.push_back(to_json(movie));
  nlohmann::json reply;
  reply["metadata_available"] = answer.ffprobe;
  reply["total"] = answer.page.total;
  reply["transcoding_available"] = answer.ffmpeg;
  reply["videos"] = std::move(videos);
  co_return core::http::json(reply);
}

Reply add_root(std::shared_ptr<App> app, Request& request) {
  const nlohmann::json body = core::http::json_body(request);
  const std::string path = core::http::JsonFields(body, "Root").string("path");
  auth::admin(*app, request);
  auto add_folder = [app, path] {
    add_library_folder(app->config, app->state_dir, &Config::video_roots, path,
                       "Choose an available movie folder.");
  };
  co_await core::blocking(add_folder);
  co_return core::http::json({{"ok", true}});
}

Reply progress(std::shared_ptr<App> app, Request& request) {
  const std::string id = request.param("id");
  const nlohmann::json body = core::http::json_body(request);
  const double seconds = core::http::JsonFields(body, "Progress").number("seconds");
  if (!std::isfinite(seconds) || seconds < 0) throw core::bad("Invalid playback position.");
  auto store_position = [app, id, seconds] {
    auto db = app->db.lock();
    auto statement = db->cached("UPDATE videos SET progress=min(?1,duration) WHERE id=?2");
    statement.bind_all(seconds, id);
    statement.step();
    return db->changes();
  };
  const std::int64_t changed = co_await core::blocking(store_position);
  if (changed == 0) throw core::ApiError("Movie not found.", 404);
  co_return core::http::json({{"ok", true}});
}

}  // namespace video
