#include "main/scan_task.hpp"

#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app.hpp"
#include "archive/archive.hpp"
#include "core/error.hpp"
#include "core/io_loop.hpp"
#include "core/tasks.hpp"
#include "music/scan.hpp"
#include "platform/platform.hpp"
#include "video/video.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using library::ScanOutcome;

constexpr const char* kMusicFailed = "Music scan failed. Check drive access.";
constexpr const char* kPersonalFailed = "Personal folder scan failed. Check drive access.";
constexpr const char* kMovieFailed =
    "Movie scan failed before completion. Check the host log for details.";

// The four folder lists, taken together.
struct Folders {
  std::vector<fs::path> roots;
  std::vector<fs::path> video_roots;
  std::vector<fs::path> photo_roots;
  std::vector<fs::path> file_roots;
};

Folders folders(App& app) {
  return app.config.with([](Config& config) {
    return Folders{config.roots, config.video_roots, config.photo_roots, config.file_roots};
  });
}

bool same_list(const std::vector<fs::path>& left, const std::vector<fs::path>& right) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (!platform::same_path(left[i], right[i])) return false;
  }
  return true;
}

bool same_folders(const Folders& left, const Folders& right) {
  return same_list(left.roots, right.roots) && same_list(left.video_roots, right.video_roots) &&
         same_list(left.photo_roots, right.photo_roots) &&
         same_list(left.file_roots, right.file_roots);
}

void set_warning(App& app, std::string text) {
  app.scan_warning.with([&](std::optional<std::string>& slot) { slot = std::move(text); });
}

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

// Music, then movies, then personal folders; again while the folder lists
// changed during the pass. Each pass is isolated from the others' failures. A
// stop (shutdown cancels the long tasks) ends the pass where it is: the music
// walk, a movie probe (which kills it) or the personal folders' walk, and starts
// no further pass. What a pass throws once the stop came is its cancellation.
asio::awaitable<void> scan_passes(std::shared_ptr<App> app, std::stop_token stop) {
  Folders snapshot = folders(*app);
  while (true) {
    std::exception_ptr failure;
    ScanOutcome outcome = ScanOutcome::kCompleted;
    try {
      outcome = co_await library::scan(app, stop);
    } catch (...) {
      failure = std::current_exception();
    }
    if (stop.stop_requested() || outcome == ScanOutcome::kStopped) co_return;
    if (failure) {
      // Logged as well, so that the owner's log says why the warning appeared.
      core::log_line("Music scan: " + describe(failure));
      set_warning(*app, kMusicFailed);
    }

    failure = nullptr;
    std::vector<std::string> summaries;
    try {
      summaries = co_await video::scan(app, stop);
    } catch (...) {
      failure = std::current_exception();
    }
    if (stop.stop_requested()) co_return;
    if (failure) {
      core::log_line("Movie scan: " + describe(failure));
      summaries = {kMovieFailed};
    }
    app->movie_scan_log.with([&](std::vector<std::string>& log) { log = std::move(summaries); });

    failure = nullptr;
    try {
      co_await archive::scan(app, stop);
    } catch (...) {
      failure = std::current_exception();
    }
    if (stop.stop_requested()) co_return;
    if (failure) set_warning(*app, kPersonalFailed);

    if (app->shutdown_requested.load()) co_return;
    Folders now = folders(*app);
    if (same_folders(now, snapshot)) co_return;
    snapshot = std::move(now);
  }
}

// Raises the revision and clears App::scanning when the task ends, however it
// ends. The revision rises first, so that a client that sees the flag clear
// also sees the new revision.
class ScanEnd {
 public:
  explicit ScanEnd(std::shared_ptr<App> app) : app_(std::move(app)) {}
  ~ScanEnd() {
    app_->scan_revision.fetch_add(1);
    app_->scanning.store(false);
  }
  ScanEnd(const ScanEnd&) = delete;
  ScanEnd& operator=(const ScanEnd&) = delete;

 private:
  std::shared_ptr<App> app_;
};

asio::awaitable<void> library_scan(std::shared_ptr<App> app, std::stop_token stop) {
  const ScanEnd end(app);
  co_await scan_passes(app, stop);
}

}  // namespace

bool start_scan(std::shared_ptr<App> app) {
  if (app->scanning.exchange(true)) return false;
  // A member of the long tasks: shutdown cancels and awaits it. Its own steps
  // are short bookkeeping between the blocking jobs it awaits, so it runs on a
  // connection loop, which every caller reaches alike (start-up, handlers,
  // tests). Never on the blocking pool itself: a job posted from a pool thread
  // waits in that thread's own queue, and the parallel reads would run one by one.
  core::TaskGroup& tasks = core::long_tasks();
  tasks.spawn(core::connection_loops().next(), library_scan(app, tasks.stop_token()),
              "Library scan");
  return true;
}
