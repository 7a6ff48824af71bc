#include "main/status.hpp"

#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "archive/archive.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "direct/direct.hpp"
#include "music/filter.hpp"
#include "platform/platform.hpp"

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
  const Config config = app->config.with([](Config& value) { return value; });
  // The area checks and the counts read the database: run them off the I/O threads.
  struct Counts {
    bool photos;
    bool files;
    std::uint64_t tracks;
    std::uint64_t movies;
  };
  auto count = [app, &request]() {
    Counts result{};
    result.photos = archive::allowed(*app, request, "photos");
    result.files = archive::allowed(*app, request, "files");
    auto db = app->db.lock();
    auto visible = db->prepare(std::string("SELECT count(*) FROM tracks WHERE ") + kVisibleTracks);
    visible.step();
    result.tracks = static_cast<std::uint64_t>(visible.integer(0));
    auto movies = db->prepare("SELECT count(*) FROM videos");
    movies.step();
    result.movies = static_cast<std::uint64_t>(movies.integer(0));
    return result;
  };
  const Counts counts = co_await core::blocking(count);

  const char* demo = std::getenv("VORLIN_DEMO");
  nlohmann::json answer;
  answer["album_catalog"] = 1;
  answer["browser_transport"] = 2;
  answer["demo"] = demo != nullptr && std::strcmp(demo, "1") == 0;
  answer["direct_enabled"] = config.direct_enabled;
  answer["file_roots"] = counts.files ? folder_list(config.file_roots) : nlohmann::json::array();
  answer["heos"] = app->heos_enabled;
  answer["heos_resume"] = platform::tool("ffmpeg").has_value();
  answer["media_relay"] = app->diagnostics.active_relay();
  answer["movie_scan"] = app->movie_scan_log.with([](auto& log) { return log; });
  answer["movies"] = counts.movies;
  answer["permissions"] = {{"files", counts.files}, {"photos", counts.photos}};
  answer["photo_roots"] = counts.photos ? folder_list(config.photo_roots) : nlohmann::json::array();
  auto allowance = direct::allowance::snapshot(*app);
  answer["relay_allowance"] = allowance ? *allowance : nlohmann::json(nullptr);
  answer["roots"] = folder_list(config.roots);
  answer["scan_revision"] = app->scan_revision.load();
  answer["scanning"] = app->scanning.load();
  answer["tracks"] = counts.tracks;
  answer["transcoding"] = platform::tool("ffmpeg").has_value();
  answer["version"] = "0.8.5";
  answer["video_roots"] = folder_list(config.video_roots);
  auto warning = app->scan_warning.with([](auto& value) { return value; });
  answer["warning"] = warning ? nlohmann::json(*warning) : nlohmann::json(nullptr);
  co_return core::http::json(answer);
}
