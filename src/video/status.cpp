/*
 * Serves the routes that start a movie's conversion, report its progress and cancel it. The
 * conversion itself runs elsewhere; these handlers share its state through App::video_jobs, keyed
 * by movie id, and measure progress from the playlists in the cache folder. Reporting and
 * cancelling resolve the movie first, so an unknown id fails before the job table is consulted.
 */
#include "video/handlers.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "video/cache.hpp"
#include "video/catalog.hpp"
#include "video/jobs.hpp"

namespace video {
namespace {

namespace fs = std::filesystem;
using core::http::Request;

// A file's text, or empty text when it cannot be read.
std::string read_or_empty(const fs::path& file) {
  // A playlist that is not written yet reads as empty text, so asking for the status early does
  // not fail.
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Resolves the movie first: every per-movie route answers the catalogue's errors.
boost::asio::awaitable<fs::path> resolve(std::shared_ptr<App> app, std::string id) {
  auto find_movie = [app, id] { return path(*app, id); };
  fs::path file = co_await core::blocking(find_movie);
  co_return file;
}

}  // namespace

Reply prepare(std::shared_ptr<App> app, Request& request) {
  const std::string id = request.param("id");
  // Named: GCC 12 destroys a temporary that lives across a co_await twice.
  ConversionLimits limits;
  const std::string status = co_await prepare_movie(app, id, limits);
  co_return core::http::json({{"status", status}});
}

Reply job_status(std::shared_ptr<App> app, Request& request) {
  const std::string id = request.param("id");
  co_await resolve(app, id);
  // The job is copied out, so the table is not held during the file reads below. The reply shows
  // the status as it was at this moment.
  const auto job = app->video_jobs.with([&](auto& jobs) -> std::optional<Job> {
    auto found = jobs.find(id);
    if (found == jobs.end()) return std::nullopt;
    return found->second;
  });
  if (!job) co_return core::http::json({{"status", "idle"}});
  const fs::path folder = cache_folder(*app) / job->key;
  auto read_progress = [app, id, folder] {
    const std::optional<StoredMovie> stored = stored_movie(*app, id);
    if (!stored) throw core::internal("movie row missing: " + id);
    const double duration = stored->duration;
    // The slower of the two renditions counts: with 600 seconds ready in one and 450 in the other,
    // 450 are reported.
    const double prepared = std::min(playlist_seconds(read_or_empty(folder / "360.m3u8")),
                                     playlist_seconds(read_or_empty(folder / "720.m3u8")));
    return std::pair{duration, prepared};
  };
  const auto measured = co_await core::blocking(read_progress);
  const double duration = measured.first;
  const double prepared = measured.second;
  // Stays null when the length is unknown, since no share can be worked out.
  nlohmann::json progress(nullptr);
  if (job->status == "complete") {
    progress = 1.0;
  } else if (std::isfinite(duration) && duration > 0) {
    // With 450 of 1800 seconds this gives 0.25. The cap at 0.99 keeps 1.0 for a job whose status
    // is "complete", even if the playlists already cover the whole movie.
    progress = std::clamp(prepared / duration, 0.0, 0.99);
  }
  co_return core::http::json(
      {{"duration", duration},
       {"error", job->error ? nlohmann::json(*job->error) : nlohmann::json()},
       {"prepared_seconds", prepared},
       {"progress", progress},
       {"status", job->status}});
}

Reply cancel(std::shared_ptr<App> app, Request& request) {
  const std::string id = request.param("id");
  co_await resolve(app, id);
  const std::string status = app->video_jobs.with([&](auto& jobs) -> std::string {
    auto found = jobs.find(id);
    if (found == jobs.end()) return "idle";
    Job& job = found->second;
    // Finished, failed and cancelled jobs keep their status, and a repeated cancel changes nothing
    // further. Only the shared flag is raised here, so the reply says "cancelling" and not
    // "cancelled".
    if (job.status == "preparing" || job.status == "ready" || job.status == "cancelling") {
      job.cancel->exchange(true);
      job.status = "cancelling";
    }
    return job.status;
  });
  co_return core::http::json({{"status", status}});
}

}  // namespace video
