#include "music/track_list.hpp"

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/reads.hpp"
#include "core/db.hpp"
#include "core/rendered_list.hpp"
#include "music/filter.hpp"
#include "music/revision.hpp"
#include "music/track_store.hpp"
#include "music/tracks.hpp"

namespace tracks {
namespace {

constexpr std::size_t kPageRows = 200;

// Every visible track in the order of the list's pages, read along the index
// those pages are read along, so that tracks equal in every sorted column keep
// the order in which a page of the SQL gives them.
const std::string kListSql = std::string("SELECT ") + kTrackColumns +
                             ",favorite=1 FROM tracks INDEXED BY tracks_order WHERE " +
                             kVisibleTracks +
                             " ORDER BY artist COLLATE NOCASE,album COLLATE NOCASE,disc,track_no,"
                             "title COLLATE NOCASE";

struct TrackList {
  library::LibraryState state;
  bool usable = false;  // false: a row would not read or render; the SQL answers
  core::RenderedList all;
  core::RenderedList favorites;
};

// The list of the newest state computed so far. Reads of an older state (a lease
// that began before the last write) compute theirs without replacing it.
struct ListCache {
  std::mutex mutex;  // guards `kept`; held only to look or swap
  std::shared_ptr<const TrackList> kept;
  std::mutex building;  // held while one is computed: requests meanwhile take its result
};

ListCache& list_cache() {
  static ListCache cache;
  return cache;
}

std::shared_ptr<const TrackList> kept_list(const library::LibraryState& state) {
  ListCache& cache = list_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.kept && cache.kept->state == state) return cache.kept;
  return nullptr;
}

std::shared_ptr<const TrackList> build_list(core::db::Connection& db,
                                            const library::LibraryState& state) {
  auto list = std::make_shared<TrackList>();
  list->state = state;
  try {
    auto rows = db.prepare(kListSql);
    while (rows.step()) {
      const std::string row = to_json(read_track(rows)).dump();
      list->all.add(row);
      if (rows.integer(13) != 0) list->favorites.add(row);
    }
    list->all.shrink();
    list->favorites.shrink();
    list->usable = true;
  } catch (const core::db::Error&) {
    // A value out of its range or a failing read: the SQL path meets it again
    // on the pages that hold it and answers as before.
    list = std::make_shared<TrackList>();
    list->state = state;
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be rendered: the same.
    list = std::make_shared<TrackList>();
    list->state = state;
  }
  return list;
}

std::shared_ptr<const TrackList> current_list(core::db::ReadPool::Lease& db) {
  const library::LibraryState state = library::library_state(db);
  if (auto kept = kept_list(state)) return kept;
  ListCache& cache = list_cache();
  std::lock_guard building(cache.building);
  if (auto kept = kept_list(state)) return kept;
  std::shared_ptr<const TrackList> built = build_list(*db, state);
  std::lock_guard lock(cache.mutex);
  const bool older = cache.kept && cache.kept->state.writer == state.writer &&
                     cache.kept->state.commits > state.commits;
  if (!older) cache.kept = built;
  return built;
}

// The answer exactly as the SQL path renders it: nlohmann's object keys in
// order, "total" before "tracks".
std::string page_body(const core::RenderedList& rows, std::uint64_t offset) {
  const std::string_view slice = offset < rows.size()
                                     ? rows.rows(static_cast<std::size_t>(offset), kPageRows)
                                     : std::string_view();
  std::string body;
  body.reserve(slice.size() + 48);
  body += "{\"total\":";
  body += std::to_string(rows.size());
  body += ",\"tracks\":[";
  body += slice;
  body += "]}";
  return body;
}

}  // namespace

std::optional<std::string> kept_list_page(App& app, bool favorite, std::uint64_t offset) {
  const std::optional<ReadStamp> stamp = read_stamp(app);
  if (!stamp) return std::nullopt;
  const std::shared_ptr<const TrackList> list =
      kept_list(library::LibraryState{stamp->writer, stamp->commits});
  if (!list || !list->usable) return std::nullopt;
  return page_body(favorite ? list->favorites : list->all, offset);
}

std::optional<std::string> list_page(App& app, bool favorite, std::uint64_t offset) {
  std::shared_ptr<const TrackList> list;
  {
    auto db = read_lease(app);
    list = current_list(db);
  }
  if (!list->usable) return std::nullopt;
  return page_body(favorite ? list->favorites : list->all, offset);
}

std::size_t kept_list_bytes() {
  ListCache& cache = list_cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.kept) return 0;
  return cache.kept->all.bytes() + cache.kept->favorites.bytes();
}

}  // namespace tracks
