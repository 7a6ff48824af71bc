/*
 * Answers the track list and favourite requests and turns Track records into JSON. A list request
 * becomes a TrackSearch; without search text a page already kept in memory is returned at once,
 * and otherwise the work moves to the blocking pool, where search_page tries the in-memory list
 * again before it falls back to the SQL. A favourite request is parsed first and then writes its
 * mark on the same pool.
 */
#include "music/tracks.hpp"
#include "music/handlers.hpp"

#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"
#include "music/track_list.hpp"

namespace tracks {
namespace {

// The pattern of an empty search text, which every track matches.
constexpr std::string_view kEverything = "%%";

template <class Json>
Json track_json(const Track& track) {
  // The assignment order matters for ordered_json, which keeps keys as inserted; plain json sorts
  // them, so there it has no effect.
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

// The list's answer, made on the blocking pool: from the list kept in memory
// when there is no search text, otherwise with the page read by the SQL.
std::string search_page(App& app, const TrackSearch& search) {
  if (search.pattern == kEverything) {
    std::optional<std::string> body = list_page(app, search.favorite, search.offset);
    // An empty optional means that no body was made, not that the list is empty, so control goes
    // on to the SQL.
    if (body) return std::move(*body);
  }
  TrackPage page = find_tracks(app, search);
  nlohmann::json list = nlohmann::json::array();
  for (const Track& track : page.tracks) list.push_back(to_json(track));
  nlohmann::json answer;
  answer["total"] = page.total;
  answer["tracks"] = std::move(list);
  return answer.dump();
}

}  // namespace

nlohmann::json to_json(const Track& track) {
  return track_json<nlohmann::json>(track);
}

nlohmann::ordered_json to_ordered_json(const Track& track) {
  return track_json<nlohmann::ordered_json>(track);
}

Reply list(std::shared_ptr<App> app, core::http::Request& request) {
  const core::http::Query query(request);
  TrackSearch search;
  // A "q" of abc gives %abc%; a missing or empty one gives %%, which equals kEverything and opens
  // the in-memory path.
  search.pattern = "%" + core::db::like_escape(query.optional_string("q").value_or("")) + "%";
  // The lower bound of 0 matters below, where the offset is cast to an unsigned type.
  search.offset =
      query.optional_integer("offset", 0, std::numeric_limits<std::uint32_t>::max()).value_or(0);
  search.favorite = query.optional_boolean("favorite").value_or(false);
  if (search.pattern == kEverything) {
    // The current list is already in memory: no trip to the blocking pool.
    std::optional<std::string> kept =
        kept_list_page(*app, search.favorite, static_cast<std::uint64_t>(search.offset));
    if (kept) co_return core::http::json_text(std::move(*kept));
  }
  // The job holds its own copies of the App pointer and the search, so the App stays alive while
  // the pool works.
  auto find_page = [app, search] { return search_page(*app, search); };
  std::string body = co_await core::blocking(find_page);
  co_return core::http::json_text(std::move(body));
}

Reply favorite(std::shared_ptr<App> app, core::http::Request& request) {
  std::string id = request.param("id");
  const nlohmann::json body = core::http::json_body(request);
  const bool mark = core::http::JsonFields(body, "struct Favorite").boolean("favorite");
  auto store_mark = [app, id, mark] { return mark_favorite(*app, id, mark); };
  const bool changed = co_await core::blocking(store_mark);
  // False from the store means that no track has this id; it does not mean that the mark was
  // already set.
  if (!changed) throw core::ApiError("Track not found.", 404);
  co_return core::http::json_text(R"({"ok":true})");
}

}  // namespace tracks
