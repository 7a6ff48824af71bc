#include "video/movie_list.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/reads.hpp"
#include "core/rendered_list.hpp"
#include "platform/platform.hpp"
#include "video/catalog.hpp"
#include "video/movie_store.hpp"

namespace video {
namespace {

constexpr std::size_t kPageRows = 100;
// How long a look-up of ffprobe and ffmpeg answers for: a tool installed or
// removed shows in the list that much later.
constexpr auto kToolsFor = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

struct Stamp {
  std::uint64_t writer = 0;
  std::uint64_t commits = 0;
  bool operator==(const Stamp&) const = default;
};

struct MovieList {
  bool usable = false;  // false: a row would not read or render; the SQL answers
  core::RenderedList rows;
};

// The lists of the newest state computed so far, one per order asked for, and
// the last look-up of the tools.
struct ListCache {
  std::mutex mutex;  // guards the rest; held only to look or swap
  Stamp state;
  std::map<std::string, std::shared_ptr<const MovieList>> lists;
  bool ffprobe = false;
  bool ffmpeg = false;
  std::optional<Clock::time_point> tools_checked;
  std::mutex building;  // held while one is computed: requests meanwhile take its result
};

ListCache& list_cache() {
  static ListCache cache;
  return cache;
}

// Sorts the list knows by name; any other value is the title order.
std::string sort_key(const std::string& sort) {
  for (std::string_view known :
       {"title_desc", "modified_asc", "modified_desc", "duration_asc", "duration_desc"}) {
    if (sort == known) return sort;
  }
  return "";
}

std::shared_ptr<const MovieList> build_list(core::db::Connection& db, const std::string& sort) {
  auto list = std::make_shared<MovieList>();
  try {
    each_movie(db, sort, [&list](const Movie& movie) {
      list->rows.add(to_json(movie).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
    list->rows.shrink();
    list->usable = true;
  } catch (const core::db::Error&) {
    // A value out of its range: the SQL path meets it again on its page.
    list = std::make_shared<MovieList>();
  }
  return list;
}

// The answer exactly as the SQL path renders it: nlohmann's keys in order, text
// that is not UTF-8 replaced.
std::string page_body(const MovieList& list, std::uint32_t offset, bool ffprobe, bool ffmpeg) {
  const std::string_view slice = list.rows.rows(offset, kPageRows);
  std::string body;
  body.reserve(slice.size() + 96);
  body += "{\"metadata_available\":";
  body += ffprobe ? "true" : "false";
  body += ",\"total\":";
  body += std::to_string(list.rows.size());
  body += ",\"transcoding_available\":";
  body += ffmpeg ? "true" : "false";
  body += ",\"videos\":[";
  body += slice;
  body += "]}";
  return body;
}

}  // namespace

std::optional<std::string> kept_movie_page(App& app, const std::string& sort,
                                           std::uint32_t offset) {
  const std::optional<ReadStamp> stamp = read_stamp(app);
  if (!stamp) return std::nullopt;
  ListCache& cache = list_cache();
  std::shared_ptr<const MovieList> list;
  bool ffprobe = false;
  bool ffmpeg = false;
  {
    std::lock_guard lock(cache.mutex);
    if (!(cache.state == Stamp{stamp->writer, stamp->commits})) return std::nullopt;
    if (!cache.tools_checked || Clock::now() - *cache.tools_checked >= kToolsFor) {
      return std::nullopt;
    }
    const auto found = cache.lists.find(sort_key(sort));
    if (found == cache.lists.end()) return std::nullopt;
    list = found->second;
    ffprobe = cache.ffprobe;
    ffmpeg = cache.ffmpeg;
  }
  if (!list->usable) return std::nullopt;
  return page_body(*list, offset, ffprobe, ffmpeg);
}

std::optional<std::string> movie_page(App& app, const std::string& sort, std::uint32_t offset) {
  ListCache& cache = list_cache();
  const std::string key = sort_key(sort);
  const auto checked = Clock::now();
  const bool ffprobe = platform::tool("ffprobe").has_value();
  const bool ffmpeg = platform::tool("ffmpeg").has_value();
  std::shared_ptr<const MovieList> list;
  {
    auto db = read_lease(app);
    const Stamp state{db.writer(), db.commits()};
    auto kept = [&cache, &state, &key]() -> std::shared_ptr<const MovieList> {
      std::lock_guard lock(cache.mutex);
      if (!(cache.state == state)) return nullptr;
      const auto found = cache.lists.find(key);
      return found == cache.lists.end() ? nullptr : found->second;
    };
    list = kept();
    if (!list) {
      std::lock_guard building(cache.building);
      list = kept();
      if (!list) {
        list = build_list(*db, key);
        std::lock_guard lock(cache.mutex);
        const bool older =
            cache.state.writer == state.writer && cache.state.commits > state.commits;
        if (!older) {
          if (!(cache.state == state)) cache.lists.clear();
          cache.state = state;
          cache.lists[key] = list;
        }
      }
    }
  }
  {
    std::lock_guard lock(cache.mutex);
    cache.ffprobe = ffprobe;
    cache.ffmpeg = ffmpeg;
    cache.tools_checked = checked;
  }
  if (!list->usable) return std::nullopt;
  return page_body(*list, offset, ffprobe, ffmpeg);
}

std::size_t kept_movie_bytes() {
  ListCache& cache = list_cache();
  std::lock_guard lock(cache.mutex);
  std::size_t bytes = 0;
  for (const auto& [sort, list] : cache.lists) bytes += list->rows.bytes();
  return bytes;
}

}  // namespace video
