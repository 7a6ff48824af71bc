#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace video {

// The conversion state of one movie, kept in App::video_jobs by movie id.
struct Job {
  std::shared_ptr<std::atomic<bool>> cancel;  // set once by the cancel call, never cleared
  std::string key;                            // the cache key the conversion writes under
  // "preparing", "ready", "complete", "failed", "cancelling" or "cancelled"
  std::string status;
  std::optional<std::string> error;  // the user's message of a failed job
  // Creation, last status change, or last HLS request for the movie.
  std::chrono::steady_clock::time_point updated;
};

}  // namespace video
