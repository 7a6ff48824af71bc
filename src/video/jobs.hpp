#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "video/cache.hpp"

struct App;

namespace core {
class TaskGroup;
}

// Conversions of movies into the two-rung HLS ladder, one at a time, each
// followed by a monitor that publishes its state in App::video_jobs.
namespace video {

// When a running conversion is stopped, where ffmpeg is found (by default with
// platform::tool) and which group of long tasks its monitor joins (by default
// core::long_tasks()). Tests hand in fake tools and a group of their own here.
struct ConversionLimits {
  std::chrono::seconds time{21600};
  std::uint64_t bytes = kCacheLimit;
  std::function<std::optional<std::filesystem::path>()> find_ffmpeg;
  core::TaskGroup* tasks = nullptr;
};

// Starts or reuses the conversion of a movie; answers the job's status text
// ("preparing", "ready" or "complete"). Throws core::ApiError.
boost::asio::awaitable<std::string> prepare_movie(std::shared_ptr<App> app, std::string id,
                                                  ConversionLimits limits = {});

// Updates the movie's job (nothing when it has none). Once a job's cancel flag is
// set, "complete" and "failed" become "cancelled" and "ready" is ignored.
void set_job(App& app, const std::string& id, const std::string& status,
             std::optional<std::string> error);

// The user's message for a failed conversion, from the end of ffmpeg's diagnostics.
std::string conversion_failure(std::string_view diagnostics);

// The ffmpeg arguments of the ladder (after the program), reading `source` and
// writing into `folder`.
std::vector<std::string> ladder_arguments(const std::filesystem::path& source,
                                          const std::filesystem::path& folder);

}  // namespace video
