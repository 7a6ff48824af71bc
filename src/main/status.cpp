#include "main/status.hpp"

#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/reads.hpp"
#include "app/version.hpp"
#include "archive/archive.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "direct/direct.hpp"
#include "music/tracks.hpp"
#include "platform/platform.hpp"
#include "video/movie_store.hpp"

namespace {

nlohmann::json folder_list(const std::vector<std::filesystem::path>& folders) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& folder : folders) {
    std::error_code error;
    const bool online = std::filesystem::is_directory(folder, error);
    list.push_back({{"name", folder.filename().string()}, {"online", online}});
  }
  return list;
}

}  // namespace

boost::asio::awaitable<core::http::Response> status(std::shared_ptr<App> app,
                                                    core::http::Request& request) {
  // The scan's flag first, then its revision, then everything the scan writes:
  // the scan publishes in the opposite order (its results, the revision, the
  // flag), so an answer that says no scan runs carries that scan's revision,
  // summary and counts, never those of the scan before it.
  const bool scanning = app->scanning.load();
  const auto scan_revision = app->scan_revision.load();
  const Config config = app->config.with([](Config& value) { return value; });
  // The area checks and the counts read the database, the folder states stat each
  // folder (a sleeping drive can take seconds) and the tool lookup walks PATH: all
  // of it runs off the I/O threads.
  struct Snapshot {
    bool photos;
    bool files;
    std::uint64_t tracks;
    std::uint64_t movies;
    bool ffmpeg;
    nlohmann::json roots;
    nlohmann::json video_roots;
    nlohmann::json photo_roots;
    nlohmann::json file_roots;
    nlohmann::json relay_allowance;
  };
  auto read_state = [app, &request, &config]() {
    Snapshot result{};
    result.photos = archive::allowed(*app, request, "photos");
    result.files = archive::allowed(*app, request, "files");
    result.ffmpeg = platform::tool("ffmpeg").has_value();
    result.roots = folder_list(config.roots);
    result.video_roots = folder_list(config.video_roots);
    result.photo_roots = result.photos ? folder_list(config.photo_roots) : nlohmann::json::array();
    result.file_roots = result.files ? folder_list(config.file_roots) : nlohmann::json::array();
    try {
      result.relay_allowance = direct::allowance::snapshot(*app);
    } catch (const core::db::Error&) {
      result.relay_allowance = nullptr;  // an unreadable allowance shows as null
    }
    // The writer is let go before a read connection is leased.
    auto db = read_lease(*app);
    result.tracks = tracks::visible_count(db);
    result.movies = video::movie_count(*db);
    return result;
  };
  Snapshot found = co_await core::blocking(read_state);

  const char* demo = std::getenv("VORLIN_DEMO");
  nlohmann::json answer;
  answer["album_catalog"] = 1;
  answer["browser_transport"] = 2;
  answer["demo"] = demo != nullptr && std::strcmp(demo, "1") == 0;
  answer["direct_enabled"] = config.direct_enabled;
  answer["file_roots"] = std::move(found.file_roots);
  answer["heos"] = app->heos_enabled;
  answer["heos_resume"] = found.ffmpeg;
  answer["media_relay"] = app->diagnostics.active_relay();
  answer["movie_scan"] = app->movie_scan_log.with([](auto& log) { return log; });
  answer["movies"] = found.movies;
  answer["permissions"] = {{"files", found.files}, {"photos", found.photos}};
  answer["photo_roots"] = std::move(found.photo_roots);
  answer["relay_allowance"] = std::move(found.relay_allowance);
  answer["roots"] = std::move(found.roots);
  answer["scan_revision"] = scan_revision;
  answer["scanning"] = scanning;
  answer["tracks"] = found.tracks;
  answer["transcoding"] = found.ffmpeg;
  answer["version"] = kProgramVersion;
  answer["video_roots"] = std::move(found.video_roots);
  auto warning = app->scan_warning.with([](auto& value) { return value; });
  answer["warning"] = warning ? nlohmann::json(*warning) : nlohmann::json(nullptr);
  co_return core::http::json(answer);
}
