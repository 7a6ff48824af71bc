/*
 * Converts a movie into a two-rung HLS stream in its cache folder and tracks the run in the shared
 * table app.video_jobs. prepare_movie answers from the table when a run for the same key is under
 * way or finished; otherwise it takes the conversion permit, makes room, starts ffmpeg and hands
 * child, permit and Tail to monitor. The monitor checks the run about once a second and moves the
 * job from "preparing" through "ready" to "complete", "failed" or "cancelled". set_job lets a
 * cancel win over a later result.
 */
#include "video/jobs.hpp"

#include <sys/stat.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/tasks.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "video/catalog.hpp"
#include "video/tool.hpp"

namespace video {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
// Makes a wait return its error as a value, so a cancelled timer or read does not throw.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kTailLimit = 8192;
constexpr std::size_t kTailChunk = 2048;
constexpr const char* kLimitReached = "Movie conversion reached its time or cache limit.";

struct Rung {
  std::int32_t height;
  std::int32_t kilobits;
};
// The heights also form the file names that monitor tests for ("360.m3u8", "master-720.m3u8"), so
// a changed rung needs that list changed too.
constexpr Rung kLadder[] = {{360, 700}, {720, 2300}};

// Any failure of stat, not just a missing file, counts as absent.
bool present(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// The last bytes ffmpeg wrote to its standard error, read while the monitor sleeps.
class Tail {
 public:
  explicit Tail(std::shared_ptr<core::process::OutputPipe> child)
      : child_(std::move(child)), pipe_(child_->output()) {}

  // Reads until `deadline` passes or the pipe ends; after the end only waits.
  asio::awaitable<void> read_until(Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // Without this wait a closed pipe would return at once and the monitor's loop would spin
    // instead of pausing for a second.
    if (!pipe_.is_open()) {
      co_await timer.async_wait(use_tuple);
      co_return;
    }
    // Whichever side finishes first cancels the other. A read cut off by the timer leaves the pipe
    // open, so the next call goes on where this one stopped.
    co_await (read_to_end() || timer.async_wait(use_tuple));
  }

  // Reads to the end within `limit`; the tail, or nothing when the end did not come.
  asio::awaitable<std::string> finish(Clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    if (pipe_.is_open()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, limit);
      co_await (read_to_end() || timer.async_wait(use_tuple));
    }
    // An unfinished tail is given as empty text, which conversion_failure answers with its general
    // message.
    co_return ended_ ? buffer_ : std::string();
  }

 private:
  asio::awaitable<void> read_to_end() {
    char chunk[kTailChunk];
    while (true) {
      auto [error, count] = co_await pipe_.async_read_some(asio::buffer(chunk), use_tuple);
      buffer_.append(chunk, count);
      // Keeps the newest 8192 bytes: 8000 held plus 2048 read make 10048, so the first 1856 are
      // dropped.
      if (buffer_.size() > kTailLimit) buffer_.erase(0, buffer_.size() - kTailLimit);
      // The timer won or the task was cancelled. ended_ stays false and the pipe stays open,
      // because more output may follow.
      if (error == asio::error::operation_aborted) co_return;
      if (error) {
        // End of file or a read error: the tail is as complete as it gets.
        ended_ = true;
        pipe_.close();
        co_return;
      }
    }
  }

  // Must be declared before pipe_: members are initialized in this order, and pipe_ refers to a
  // stream inside the object that child_ keeps alive.
  std::shared_ptr<core::process::OutputPipe> child_;
  asio::posix::stream_descriptor& pipe_;
  std::string buffer_;
  bool ended_ = false;
};

// Follows one ffmpeg run once per second until it ends, is cancelled or is
// stopped at a limit or at shutdown; holds the conversion permit until then. It
// is a member of the long tasks: when shutdown cancels them, the wait it is in
// ends and the job ends as at the shutdown check, with the limit's text.
asio::awaitable<void> monitor(std::shared_ptr<App> app, std::string id, fs::path folder,
                              core::Permit permit, std::shared_ptr<core::process::OutputPipe> child,
                              std::shared_ptr<Tail> tail, ConversionLimits limits) {
  const auto started = Clock::now();
  std::optional<std::string> failure;
  std::optional<std::string> broken;  // what ended the monitor unexpectedly
  try {
    while (true) {
      // A job missing from the table counts as not cancelled. The flag is tested before the poll,
      // so a cancel wins over an exit seen in the same round.
      const bool cancelled = app->video_jobs.with([&](auto& jobs) {
        auto found = jobs.find(id);
        return found != jobs.end() && found->second.cancel && found->second.cancel->load();
      });
      if (cancelled) {
        co_await child->stop();
        set_job(*app, id, "cancelled", std::nullopt);
        break;
      }
      const std::optional<int> status = child->poll();
      if (status) {
        if (*status == 0) {
          auto write_marker = [folder] {
            std::FILE* marker = std::fopen((folder / kMarker).c_str(), "wb");
            if (marker == nullptr) return;
            std::fwrite(kMarkerText.data(), 1, kMarkerText.size(), marker);
            std::fclose(marker);
          };
          // The marker is written before the status changes, because prepare_movie trusts a
          // "complete" job only while its folder holds the marker.
          co_await core::blocking(write_marker);
          set_job(*app, id, "complete", std::nullopt);
        } else {
          // The process has ended, but its last words may still be in the pipe; up to two seconds
          // are allowed to read them.
          const std::string diagnostics = co_await tail->finish(std::chrono::seconds(2));
          failure = conversion_failure(diagnostics);
        }
        break;
      }
      auto measure = [folder] {
        struct Measure {
          bool playlists;
          std::uint64_t bytes;
        };
        bool all = true;
        // A rung counts once both its playlist and its one-rung master exist. "ready" waits for
        // all four files, since a player may ask for either rung.
        for (const char* name : {"360.m3u8", "720.m3u8", "master-360.m3u8", "master-720.m3u8"}) {
          all = all && present(folder / name);
        }
        return Measure{all, total_bytes(folder)};
      };
      const auto measured = co_await core::blocking(measure);
      // Repeated each round on purpose: it renews the job's updated time, which keeps make_space
      // from treating a long conversion as unused.
      if (measured.playlists) set_job(*app, id, "ready", std::nullopt);
      // Checked after the folder is measured, so ffmpeg can overshoot the byte limit by what it
      // writes in about one round.
      if (app->shutdown_requested.load() || Clock::now() - started > limits.time ||
          measured.bytes > limits.bytes) {
        co_await child->stop();
        failure = kLimitReached;
        break;
      }
      // The pause doubles as the reader of ffmpeg's standard error; left unread, a full pipe would
      // block ffmpeg.
      co_await tail->read_until(Clock::now() + std::chrono::seconds(1));
    }
  } catch (const std::exception& error) {
    // Only the text is kept here, because co_await is not allowed inside a catch handler and the
    // code below needs it.
    broken = error.what();
  }
  if (broken) {
    // The job must not stay "preparing", whatever ended the monitor.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      failure = kLimitReached;
    } else {
      core::log_line("Movie conversion: " + *broken);
      failure = "Video process ended unexpectedly.";
    }
  }
  // The last owners of ffmpeg: dropping them kills it if it still runs.
  tail.reset();
  child.reset();
  if (failure) set_job(*app, id, "failed", failure);
  // Given back last, after ffmpeg's owners are dropped and the final status is set, so the next
  // conversion cannot start beside this one.
  permit.release();
}

void store_job(App& app, const std::string& id, const std::string& key, const char* status) {
  app.video_jobs.with([&](auto& jobs) {
    Job job;
    // A new flag for each run, so a cancel aimed at an earlier run of the same movie does not
    // reach this one.
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    job.key = key;
    job.status = status;
    job.updated = Clock::now();
    jobs[id] = std::move(job);
  });
}

}  // namespace

std::vector<std::string> ladder_arguments(const fs::path& source, const fs::path& folder) {
  // The whitelist limits ffmpeg to files and pipes, so a source that refers to network addresses
  // cannot make it fetch them. One input feeds both rungs, so the movie is read by a single
  // process.
  std::vector<std::string> arguments{"-nostdin",  "-v", "error",        "-y", "-protocol_whitelist",
                                     "file,pipe", "-i", source.string()};
  for (const Rung& rung : kLadder) {
    const std::string height = std::to_string(rung.height);
    const std::string rate = std::to_string(rung.kilobits) + "k";
    // The first video stream is required, the "?" makes audio optional, and -sn drops subtitles.
    // The height is capped at the source's and rounded down to even, as yuv420p needs: a 480-line
    // movie gives 360 and 480, a 359-line one gives 358 twice. The -2 picks an even width that
    // keeps the proportions.
    arguments.insert(arguments.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-sn", "-vf",
                                       "scale=-2:'trunc(min(" + height + ",ih)/2)*2'"});
    const auto encoder = h264_encoder();
    arguments.insert(arguments.end(), encoder.begin(), encoder.end());
    // Key frames are forced every 4 s to match the segment length, so both rungs can be cut at the
    // same times and a player can switch between them. The buffer is twice the rate, 1400k for the
    // 700k rung. With temp_file a file gets its final name only once written.
    arguments.insert(arguments.end(), {"-pix_fmt",
                                       "yuv420p",
                                       "-b:v",
                                       rate,
                                       "-maxrate",
                                       rate,
                                       "-bufsize",
                                       std::to_string(2 * rung.kilobits) + "k",
                                       "-force_key_frames",
                                       "expr:gte(t,n_forced*4)",
                                       "-c:a",
                                       "aac",
                                       "-b:a",
                                       "128k",
                                       "-ac",
                                       "2",
                                       "-f",
                                       "hls",
                                       "-hls_time",
                                       "4",
                                       "-hls_playlist_type",
                                       "event",
                                       "-hls_list_size",
                                       "0",
                                       "-hls_flags",
                                       "independent_segments+temp_file",
                                       "-hls_segment_filename",
                                       (folder / (height + "-%06d.ts")).string(),
                                       "-master_pl_name",
                                       "master-" + height + ".m3u8",
                                       (folder / (height + ".m3u8")).string()});
  }
  return arguments;
}

void set_job(App& app, const std::string& id, const std::string& status,
             std::optional<std::string> error) {
  app.video_jobs.with([&](auto& jobs) {
    auto found = jobs.find(id);
    // A job no longer in the table is not brought back by a late report.
    if (found == jobs.end()) return;
    Job& job = found->second;
    const bool cancelled = job.cancel && job.cancel->load();
    // The run may end by itself after a cancel was asked for; its result is then recorded as
    // "cancelled" and its error text dropped.
    if (cancelled && (status == "complete" || status == "failed")) {
      job.status = "cancelled";
      job.updated = Clock::now();
      job.error.reset();
      return;
    }
    // Keeps the monitor's repeated "ready" from overwriting the status of a job that is being
    // cancelled.
    if (cancelled && status == "ready") return;
    job.status = status;
    job.updated = Clock::now();
    job.error = std::move(error);
  });
}

// Maps ffmpeg's error output to a message for the viewer. The text is lowercased first, so the
// keywords must be lowercase too.
std::string conversion_failure(std::string_view diagnostics) {
  const std::string text = core::ascii_lower(core::lossy_utf8(diagnostics));
  struct Row {
    std::vector<const char*> keywords;
    const char* message;
  };
  static const Row kRows[] = {
      {{"permission denied", "operation not permitted"},
       "Movie conversion cannot read the source or write its cache. Check the home Mac’s drive "
       "permissions."},
      {{"no space left"},
       "Movie conversion ran out of storage on the home Mac. Free space on its system drive and "
       "retry."},
      {{"videotoolbox", "vtcompression"},
       "The home Mac’s video encoder could not convert this movie. Try original playback; "
       "VideoToolbox compatibility needs attention."},
      {{"decoder", "invalid data found", "moov atom"},
       "The home Mac could not decode this movie. Its format may be unsupported or the file "
       "incomplete."},
      {{"resource temporarily unavailable", "cannot allocate memory"},
       "The home Mac ran out of conversion resources. Stop another conversion and retry."},
      {{"filter", "pixel format"},
       "The home Mac could not convert this movie’s picture format. Try original playback."},
  };
  // The first matching row wins, so order matters: output with both "No space left on device" and
  // "decoder" is reported as a storage problem, and the broad word "filter" comes last.
  for (const Row& row : kRows) {
    for (const char* keyword : row.keywords) {
      if (text.find(keyword) != std::string::npos) return row.message;
    }
  }
  return "Movie conversion failed on the home Mac. Try original playback or another format.";
}

asio::awaitable<std::string> prepare_movie(std::shared_ptr<App> app, std::string id,
                                           ConversionLimits limits) {
  // The movie is opened and checked before anything else: a named pipe or a
  // device in its place is refused here, before it could hold the conversion
  // slot, and ffmpeg reads this descriptor, never the path.
  auto resolve = [app, id] {
    MovieFile file = open_checked(*app, id);
    std::string key = cache_key(file.path, id);
    return std::pair{std::move(file), std::move(key)};
  };
  // Opening and digesting touch the disk, so they run through core::blocking, as the other file
  // work here does.
  auto resolved = co_await core::blocking(resolve);
  // Held in the coroutine frame until the return, which keeps the descriptor open while ffmpeg is
  // started with it.
  const MovieFile source = std::move(resolved.first);
  const std::string key = resolved.second;
  const fs::path folder = cache_folder(*app) / key;

  std::optional<std::string> current;
  bool stopping = false;
  app->video_jobs.with([&](auto& jobs) {
    auto found = jobs.find(id);
    if (found == jobs.end()) return;
    const Job& job = found->second;
    // The key must match as well as the status: a movie file changed since the last run has a new
    // key and is converted again.
    if (job.key == key &&
        (job.status == "ready" || job.status == "complete" || job.status == "preparing")) {
      current = job.status;
    }
    stopping = job.status == "cancelling";
  });
  if (current && *current == "complete") {
    // A finished conversion counts only while its folder still holds the marker:
    // an eviction may have removed it since.
    auto check_marker = [folder] { return present(folder / kMarker); };
    const bool marked = co_await core::blocking(check_marker);
    if (!marked) current.reset();
  }
  if (current) co_return *current;
  if (stopping)
    throw core::ApiError("The previous conversion is stopping. Try again shortly.", 409);

  // Taken before make_space, which may run only under this permit. A second movie is refused with
  // 429 instead of being queued.
  auto permit = app->conversion_slot.try_acquire();
  if (!permit) {
    throw core::ApiError("Another movie is preparing. Try again shortly or use original playback.",
                         429);
  }
  auto prepare_folder = [app, folder] {
    // Room is made before this movie's folder is created, as the eviction may remove an old folder
    // with the same key.
    make_space(*app);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw core::internal(error.message() + ": " + core::lossy_utf8(folder.native()));
    // The marker outlives the in-memory table, so a conversion finished before a restart is found
    // here and reused.
    if (present(folder / kMarker)) return true;
    // A folder without the marker holds what an earlier run left half done.
    fs::remove_all(folder, error);
    if (error) throw core::internal(error.message() + ": " + core::lossy_utf8(folder.native()));
    fs::create_directories(folder, error);
    if (error) throw core::internal(error.message() + ": " + core::lossy_utf8(folder.native()));
    return false;
  };
  const bool finished = co_await core::blocking(prepare_folder);
  if (finished) {
    store_job(*app, id, key, "complete");
    co_return "complete";
  }
  auto find_ffmpeg = [limits] {
    return limits.find_ffmpeg ? limits.find_ffmpeg() : platform::tool("ffmpeg");
  };
  const auto ffmpeg = co_await core::blocking(find_ffmpeg);
  if (!ffmpeg) throw core::bad(install_hint("ffmpeg"));

  auto executor = co_await asio::this_coro::executor;
  // ffmpeg gets kPassedMovie as its input name and the checked descriptor alongside, with standard
  // error piped back for Tail.
  std::shared_ptr<core::process::OutputPipe> child = core::process::OutputPipe::start(
      executor, *ffmpeg, ladder_arguments(kPassedMovie, folder), {source.file.get()},
      core::process::OutputPipe::Stream::kError);
  if (!child) {
    throw core::internal(
        std::system_error(errno, std::generic_category(), core::lossy_utf8(ffmpeg->native())));
  }
  auto tail = std::make_shared<Tail>(child);
  // Stored before the monitor is spawned, because set_job ignores an id that is not in the table.
  store_job(*app, id, key, "preparing");
  core::TaskGroup& tasks = limits.tasks != nullptr ? *limits.tasks : core::long_tasks();
  tasks.spawn(
      executor,
      monitor(app, id, folder, std::move(*permit), std::move(child), std::move(tail), limits),
      "Movie conversion");
  co_return "preparing";
}

}  // namespace video
