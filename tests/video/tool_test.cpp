/*
 * Drives the runner for external media tools with small shell scripts and checks what it returns
 * or throws. A coroutine wrapper turns a thrown ApiError into a value, so the tests can examine
 * success and failure alike once the task has finished. The last test covers the probe built for
 * ffprobe and the rules that choose a duration from its JSON.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "support/movies.hpp"
#include "support/music.hpp"
#include "support/server.hpp"
#include "video/tool.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLimit = "Could not process this media file within the resource limit.";

// One of the two is set: the output on success, or the error. Other exception types are not caught
// and pass through.
struct Outcome {
  std::optional<std::string> output;
  std::optional<core::ApiError> error;
};

// The parameters are taken by value because an awaitable starts only when it is awaited or
// spawned, when references to the caller's temporaries could already dangle.
boost::asio::awaitable<Outcome> attempt(video::Command command, std::uint64_t seconds,
                                        std::size_t limit) {
  Outcome outcome;
  try {
    outcome.output = co_await video::output(std::move(command), seconds, limit);
  } catch (const core::ApiError& error) {
    outcome.error = error;
  }
  co_return outcome;
}

Outcome run_tool(const std::string& script, std::uint64_t seconds, std::size_t limit) {
  return test::run_task(attempt(video::Command{"/bin/sh", {"-c", script}}, seconds, limit));
}

// Signal 0 sends nothing and only tests whether the process exists. A killed but unreaped process
// still exists, so ESRCH also proves that it was reaped. Polling allows for that happening a
// little later.
bool gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(MediaToolRunner, OutputUpToTheCapAndEveryFailureAlike) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t limit;
    std::optional<std::string> output;  // nothing: the resource-limit refusal
  };
  // The cap is inclusive: five bytes pass and six fail. Standard error does not count, as "noise"
  // with its newline is six bytes. Output followed by a failing exit is discarded.
  const Case cases[] = {
      {"exactly the cap", "printf 12345", 5, "12345"},
      {"one byte more", "printf 123456", 5, std::nullopt},
      {"empty output", "exit 0", 5, ""},
      {"only standard error", "echo noise >&2", 5, ""},
      {"exit 1 after output", "printf ok; exit 1", 5, std::nullopt},
      {"killed by a signal", "kill -9 $$", 5, std::nullopt},
      {"ten megabytes", "head -c 10485760 /dev/zero", 131072, std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const Outcome outcome = run_tool(test.script, 10, test.limit);
    // An expected empty string is still a value here, so a silent tool counts as a success.
    if (test.output) {
      ASSERT_TRUE(outcome.output);
      EXPECT_EQ(*outcome.output, *test.output);
    } else {
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->status, 400);
      EXPECT_EQ(outcome.error->message, kLimit);
    }
  }
}

TEST(MediaToolRunner, TheDeadlineCoversReadingAndTheWaitAndKillsTheTool) {
  test::TempDir temp;
  // The first script keeps its output open, so reading hangs. The second closes it, so reading
  // ends at once and only the wait for the exit hangs.
  for (const std::string ending : {"exec sleep 60", "exec 1>&-; exec sleep 60"}) {
    SCOPED_TRACE(ending);
    const fs::path pid_file = temp.path() / "pid";
    // Otherwise the second round could read the process id left by the first.
    fs::remove(pid_file);
    const std::string text = "echo $$ > '" + pid_file.string() + "'; " + ending;
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = run_tool(text, 1, 100);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->message, kLimit);
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone(pid));
  }
}

TEST(MediaToolRunner, AToolThatCannotStartIsAnInternalError) {
  const Outcome outcome =
      test::run_task(attempt(video::Command{"/nonexistent/ffprobe", {}}, 1, 10));
  ASSERT_TRUE(outcome.error);
  // A missing program gives 500, unlike the 400 for a file that the tool could not process.
  EXPECT_EQ(outcome.error->status, 500);
}

TEST(MediaToolRunner, ProbeAndDurationRules) {
  test::TempDir temp;
  movies_test::place("subtitled.mkv", temp.path() / "a.mkv");
  const nlohmann::json document =
      test::run_task(video::probe("/usr/bin/ffprobe", temp.path() / "a.mkv"));
  EXPECT_NEAR(video::metadata_duration(document), 3.0, 0.2);

  struct Case {
    const char* name;
    const char* json;
    double seconds;
  };
  // A positive container duration wins, as a number or as text that is numeric throughout: "12.5 "
  // with its space gives 0. Otherwise the streams decide, where 3 and 7 give 7, and negative or
  // non-numeric values are ignored.
  const Case cases[] = {
      {"container number", R"({"format":{"duration":12.5}})", 12.5},
      {"container text", R"({"format":{"duration":"12.5"}})", 12.5},
      {"text with a space", R"({"format":{"duration":"12.5 "},"streams":[]})", 0},
      {"zero falls back",
       R"({"format":{"duration":0},"streams":[{"duration":"3"},{"duration":7}]})", 7},
      {"negative and text", R"({"format":{},"streams":[{"duration":-4},{"duration":"x"}]})", 0},
      {"nothing", R"({})", 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_DOUBLE_EQ(video::metadata_duration(nlohmann::json::parse(test.json)), test.seconds);
  }
}

}  // namespace
