/*
 * Answers the call for the movie list and the call that stores a playback position. A list request
 * without a search text is tried against the lists in memory, first on the calling thread and then
 * on the blocking pool. A request with a search text, or one those lists cannot answer, goes to
 * the SQL query. Database work and tool look-ups run through core::blocking while the coroutine
 * waits.
 */
#include "video/handlers.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/reads.hpp"
#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"
#include "platform/platform.hpp"
#include "video/catalog.hpp"
#include "video/movie_list.hpp"
#include "video/movie_store.hpp"

namespace video {
namespace {

namespace fs = std::filesystem;
using core::http::Request;
using core::http::Response;

// One page with the two tool flags, read under one lock.
struct Answer {
  Page page;
  bool ffprobe = false;
  bool ffmpeg = false;
};

}  // namespace

Reply list(std::shared_ptr<App> app, Request& request) {
  const core::http::Query query(request);
  MovieSearch search;
  search.q = query.optional_string("q").value_or("");
  search.offset =
      static_cast<std::uint32_t>(query.optional_integer("offset", 0, 0xFFFFFFFF).value_or(0));
  search.sort = query.optional_string("sort").value_or("");
  if (search.q.empty()) {
    // The current list is already in memory: no trip to the blocking pool.
    std::optional<std::string> kept = kept_movie_page(*app, search.sort, search.offset);
    if (kept) co_return core::http::json_text(std::move(*kept));
    // Captures copies, as the pool runs it on another thread. An empty result means a row would
    // not read, and control falls through to the query below.
    auto find_kept = [app, search] { return movie_page(*app, search.sort, search.offset); };
    std::optional<std::string> body = co_await core::blocking(find_kept);
    if (body) co_return core::http::json_text(std::move(*body));
  }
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
  // nlohmann sorts the keys when it writes them, and page_body in movie_list.cpp spells out the
  // same four by hand: a field added here has to be added there too.
  nlohmann::json reply;
  reply["metadata_available"] = answer.ffprobe;
  reply["total"] = answer.page.total;
  reply["transcoding_available"] = answer.ffmpeg;
  reply["videos"] = std::move(videos);
  co_return core::http::json(reply);
}

Reply progress(std::shared_ptr<App> app, Request& request) {
  const std::string id = request.param("id");
  const nlohmann::json body = core::http::json_body(request);
  const double seconds = core::http::JsonFields(body, "Progress").number("seconds");
  // NaN compares false with everything, so the sign test alone would let it through. No upper
  // limit is needed, as the UPDATE caps the value at the duration.
  if (!std::isfinite(seconds) || seconds < 0) throw core::bad("Invalid playback position.");
  auto store_position = [app, id, seconds] { return store_progress(*app, id, seconds); };
  const bool stored = co_await core::blocking(store_position);
  if (!stored) throw core::ApiError("Movie not found.", 404);
  co_return core::http::json({{"ok", true}});
}

}  // namespace video
