/*
 * Tests the state of conversion jobs, the eviction of cache folders and the limits on a run,
 * inside the process and without an HTTP server. Some tests put jobs straight into the app's job
 * map; others start a run through the movie home with limits whose ffmpeg lookup names a small
 * shell script, so the script decides how the run ends. Job map, cache directory and conversion
 * slot are the shared state, and a job's key is the name of its cache folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/tasks.hpp"
#include "support/movies.hpp"
#include "video/cache.hpp"
#include "video/jobs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using movies_test::MovieHome;
using Clock = std::chrono::steady_clock;

// Stores a job under the id, replacing one that is already there, so the table-driven test below
// can reuse the id "m".
void add_job(App& app, const std::string& id, const std::string& key, const std::string& status,
             Clock::time_point updated = Clock::now()) {
  app.video_jobs.with([&](auto& jobs) {
    video::Job job;
    // The flag is held by a shared pointer, so a copy of the job sets the same flag as the job in
    // the map. Left null, the store through job_of below would crash.
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    job.key = key;
    job.status = status;
    job.updated = updated;
    jobs[id] = job;
  });
}

// Answers a copy: its fields are a snapshot, but its cancel pointer still reaches the stored job.
// An unknown id throws from at().
video::Job job_of(App& app, const std::string& id) {
  return app.video_jobs.with([&](auto& jobs) { return jobs.at(id); });
}

TEST(ConversionJobs, SetJobFollowsTheCancelRule) {
  MovieHome home;
  struct Case {
    bool cancelled;
    const char* status;
    const char* stored;
  };
  // After a cancel, "complete" and "failed" both end as "cancelled", while "ready" is not an end
  // and leaves the job "cancelling".
  const Case cases[] = {
      {false, "ready", "ready"},        {false, "complete", "complete"},
      {false, "failed", "failed"},      {true, "complete", "cancelled"},
      {true, "failed", "cancelled"},    {true, "ready", "cancelling"},
      {true, "cancelled", "cancelled"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.status) + (test.cancelled ? " after cancel" : ""));
    add_job(home.app(), "m", "k", test.cancelled ? "cancelling" : "preparing");
    if (test.cancelled) job_of(home.app(), "m").cancel->store(true);
    video::set_job(home.app(), "m", test.status, std::string("message"));
    const auto job = job_of(home.app(), "m");
    EXPECT_EQ(job.status, test.stored);
    // The message is kept only if the status was stored as given. "failed" after a cancel becomes
    // "cancelled" and drops its message.
    EXPECT_EQ(job.error.has_value(), std::string(test.stored) == test.status);
  }
  // A status for an id without a job is ignored and must not create an entry.
  video::set_job(home.app(), "unknown", "ready", std::nullopt);
  EXPECT_EQ(home.app().video_jobs.with([](auto& jobs) { return jobs.count("unknown"); }), 0u);
}

TEST(ConversionCache, MakeSpaceRemovesTheOldestUnsparedFolders) {
  MovieHome home;
  const fs::path cache = home.state() / "video-cache";
  const auto folder = [&](const std::string& name, std::size_t bytes, std::int64_t age) {
    fs::create_directories(cache / name);
    std::ofstream(cache / name / "360-000000.ts") << std::string(bytes, 'x');
    // The time is set after the file is written, because creating an entry changes the directory's
    // own modification time.
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(age);
    fs::last_write_time(cache / name, when);
  };
  folder("old", 400, 300);
  folder("spared", 400, 400);
  folder("recent", 400, 100);
  folder("newest", 400, 10);
  // The job's key, not its id, names the folder. An update 60 s ago spares "spared" although it is
  // the oldest folder; "old" has a failed job last updated an hour ago and gets no such
  // protection.
  add_job(home.app(), "a", "spared", "complete", Clock::now() - 60s);
  add_job(home.app(), "b", "old", "failed", Clock::now() - 3600s);

  video::make_space(home.app(), 2000);  // below the limit: nothing goes
  EXPECT_TRUE(fs::exists(cache / "old"));
  // Four folders of 400 bytes make 1600, over 1300. "spared" is passed over, "old" goes, and the
  // remaining 1200 are below the limit.
  video::make_space(home.app(), 1300);
  EXPECT_FALSE(fs::exists(cache / "old"));
  EXPECT_TRUE(fs::exists(cache / "spared"));
  EXPECT_TRUE(fs::exists(cache / "recent"));
  // 1200 bytes against a limit of 1200 still counts as full, so "recent" goes and 800 remain.
  video::make_space(home.app(), 1200);  // exactly at the limit: one more goes
  EXPECT_FALSE(fs::exists(cache / "recent"));
  EXPECT_TRUE(fs::exists(cache / "newest"));

  // An unfinished job protects its folder even with an update an hour old. Now neither remaining
  // folder may go, and 800 bytes cannot get below 100.
  add_job(home.app(), "c", "newest", "preparing", Clock::now() - 3600s);
  try {
    video::make_space(home.app(), 100);
    ADD_FAILURE() << "the cache should be full";
  } catch (const core::ApiError& error) {
    EXPECT_EQ(error.status, 400);
    EXPECT_EQ(error.message,
              "Video cache is full. Stop playback and clear the cache on the home Mac.");
  }
}

TEST(ConversionJobs, LimitsWritesNothingAndACompleteJobWithoutItsFolder) {
  MovieHome home;
  const fs::path films = home.add_folder("Films");
  movies_test::place("clip.mp4", films / "A.mp4");
  const std::string id = home.add_row(films, films / "A.mp4");
  const fs::path tools = home.base() / "tools";
  const auto fake = [&](const std::string& name, const std::string& script) {
    movies_test::write_script(tools / name, script);
    video::ConversionLimits limits;
    // The lambda owns a copy of the path, since the limits are used after this helper has
    // returned.
    limits.find_ffmpeg = [file = tools / name]() -> std::optional<fs::path> { return file; };
    return limits;
  };

  // A run that outlives its time limit is stopped with the limit's message.
  auto hang = fake("hang", "exec sleep 600");
  // One second against a sleep of 600. Because of exec, the sleep is the started process itself
  // and not a child that could survive it.
  hang.time = std::chrono::seconds(1);
  EXPECT_EQ(home.prepare(id, hang), "preparing");
  EXPECT_EQ(home.wait_job(id, "failed").error, "Movie conversion reached its time or cache limit.");

  // One that writes nothing and exits 0 is complete, with its marker.
  const auto nothing = fake("nothing", "exit 0");
  EXPECT_EQ(home.prepare(id, nothing), "preparing");
  const auto complete = home.wait_job(id, "complete");
  const fs::path folder = home.state() / "video-cache" / complete.key;
  EXPECT_TRUE(fs::exists(folder / "complete"));
  // With marker and folder in place, preparing again answers at once and starts no run.
  EXPECT_EQ(home.prepare(id, nothing), "complete");

  // The folder evicted meanwhile: the job no longer counts as complete.
  fs::remove_all(folder);
  // The job in memory still says complete, so this answer depends on looking at the folder as
  // well.
  EXPECT_EQ(home.prepare(id, nothing), "preparing");
  home.wait_job(id, "complete");

  // ffmpeg missing: the folder was emptied first, then the hint.
  video::ConversionLimits missing;
  missing.find_ffmpeg = []() -> std::optional<fs::path> { return std::nullopt; };
  // Without its marker the folder counts as unfinished, whatever it holds, so the partial segment
  // written next must be cleared away.
  fs::remove(folder / "complete");
  std::ofstream(folder / "360-000000.ts") << "partial";
  try {
    home.prepare(id, missing);
    ADD_FAILURE() << "ffmpeg is missing";
  } catch (const core::ApiError& error) {
    EXPECT_EQ(error.status, 400);
    EXPECT_EQ(error.message,
              "Install ffmpeg beside Tamorix or in a known tool location to process movies.");
  }
  EXPECT_TRUE(fs::is_empty(folder));
  // A start that fails has to give the slot back, or no later conversion could begin.
  EXPECT_EQ(home.app().conversion_slot.available(), 1u);
}

// Shutdown cancels the long tasks and waits for them: the monitor is one of them,
// and ends its job, ffmpeg and its hold on the conversion slot when cancelled.
TEST(ConversionJobs, CancellingTheLongTasksEndsTheMonitor) {
  MovieHome home;
  const fs::path films = home.add_folder("Films");
  movies_test::place("clip.mp4", films / "A.mp4");
  const std::string id = home.add_row(films, films / "A.mp4");
  const fs::path pid_file = home.base() / "ffmpeg.pid";
  const fs::path ffmpeg = home.base() / "tools" / "ffmpeg";
  // $$ is the shell's process id, and exec keeps it for the sleep, so the file names the process
  // to watch.
  movies_test::write_script(ffmpeg, "echo $$ > '" + pid_file.string() + "'\nexec sleep 600");
  core::TaskGroup tasks;
  video::ConversionLimits limits;
  limits.find_ffmpeg = [ffmpeg]() -> std::optional<fs::path> { return ffmpeg; };
  // The monitor runs in this local group, which must outlive it; the join below ends it before the
  // group goes out of scope.
  limits.tasks = &tasks;

  EXPECT_EQ(home.prepare(id, limits), "preparing");
  EXPECT_EQ(tasks.running(), 1u);
  pid_t pid = 0;
  // Waits up to 500 times 20 ms, 10 s in all. A file that is missing or still empty leaves pid at
  // 0 and the loop goes on.
  for (int attempt = 0; attempt < 500 && pid == 0; ++attempt) {
    std::ifstream(pid_file) >> pid;
    if (pid == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(pid, 0) << "the fake ffmpeg did not start";

  tasks.cancel();
  EXPECT_TRUE(home.run(tasks.join(std::chrono::seconds(10))));
  // Cancelling the task is not the same as cancelling the job: the job ends as "failed" with the
  // limit's message, not as "cancelled".
  EXPECT_EQ(home.wait_job(id, "failed").error, "Movie conversion reached its time or cache limit.");
  EXPECT_TRUE(movies_test::gone(pid));
  EXPECT_EQ(home.app().conversion_slot.available(), 1u);
}

}  // namespace
