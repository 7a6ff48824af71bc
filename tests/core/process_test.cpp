#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/descriptor.hpp"
#include "support/music.hpp"
#include "support/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::process::Result;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits (with a deadline) until the file holds a line, and returns it.
std::string wait_for_line(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_text(path);
    if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
    std::this_thread::yield();
  }
  return {};
}

// True once the process is gone entirely: killed and reaped, not a zombie.
bool reaped(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::yield();
  }
  return false;
}

// True once the process has ended, reaped or not (a helper left to the system
// is reaped by whoever adopts it), within `limit`.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  core::FileDescriptor exit_signal(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exit_signal) return errno == ESRCH;
  pollfd wait{exit_signal.get(), POLLIN, 0};
  return ::poll(&wait, 1, static_cast<int>(limit.count())) == 1;
}

Result run(std::vector<std::string> arguments, std::chrono::steady_clock::duration timeout,
           std::vector<int> passed = {}) {
  return test::run_task(
      core::process::run("/bin/sh", std::move(arguments), timeout, std::move(passed)));
}

TEST(Process, ExitStatusAndStartFailure) {
  EXPECT_EQ(run({"-c", "exit 0"}, 10s).outcome, Result::Outcome::kExited);
  EXPECT_TRUE(run({"-c", "exit 0"}, 10s).succeeded());
  const Result failed = run({"-c", "exit 3"}, 10s);
  EXPECT_EQ(failed.outcome, Result::Outcome::kExited);
  EXPECT_EQ(failed.status, 3);
  EXPECT_FALSE(failed.succeeded());
  const Result missing = test::run_task(core::process::run("/nonexistent/program", {}, 10s));
  EXPECT_EQ(missing.outcome, Result::Outcome::kNotStarted);
}

TEST(Process, OnlyTheNullDeviceAndPassedDescriptorsAreInherited) {
  test::TempDir temp;
  const fs::path listing = temp.path() / "fds";
  const fs::path input = temp.path() / "input";
  std::ofstream(input) << "passed";
  // A descriptor this process opened without close-on-exec must not leak.
  core::FileDescriptor leaky(::open(input.c_str(), O_RDONLY));
  core::FileDescriptor passed(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  const Result result =
      run({"-c", "exec >\"$0\"; ls /proc/$$/fd; readlink /proc/$$/fd/0; read line <&3; echo $line",
           listing.string()},
          10s, {passed.get()});
  ASSERT_TRUE(result.succeeded());
  EXPECT_EQ(read_text(listing), "0\n1\n2\n3\n/dev/null\npassed\n");
}

TEST(Process, TimeoutKillsAndReaps) {
  test::TempDir temp;
  const fs::path pid_file = temp.path() / "pid";
  const Result result = run({"-c", "echo $$ > \"$0\"; exec sleep 30", pid_file.string()}, 300ms);
  EXPECT_EQ(result.outcome, Result::Outcome::kTimedOut);
  const std::string pid = wait_for_line(pid_file);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(reaped(std::stoi(pid)));
}

// The child leads a process group of its own, and the kill at the time-out
// reaches the helpers it started too.
TEST(Process, AKillReachesTheHelpersOfTheChild) {
  test::TempDir temp;
  const fs::path pid_file = temp.path() / "pid";
  const Result result =
      run({"-c", "sleep 30 & echo $! > \"$0\"; [ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && wait",
           pid_file.string()},
          1s);
  EXPECT_EQ(result.outcome, Result::Outcome::kTimedOut);
  const std::string helper = wait_for_line(pid_file);
  ASSERT_FALSE(helper.empty());
  const bool ended = ends_within(std::stoi(helper), 10s);
  EXPECT_TRUE(ended);
  if (!ended) ::kill(std::stoi(helper), SIGKILL);
}

TEST(Process, CancelledWaitKillsAndReaps) {
  test::TempDir temp;
  const fs::path pid_file = temp.path() / "pid";
  // Built outside the coroutine: GCC 12 miscompiles braced string lists inside one.
  const std::vector<std::string> arguments = {"-c", "echo $$ > \"$0\"; exec sleep 30",
                                              pid_file.string()};
  // The other side of the race ends once the child has written its pid (at
  // least 300 ms in, at most 10 s): a busy machine may start the shell late.
  auto child_started = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    for (int i = 0; i < 970 && read_text(pid_file).find('\n') == std::string::npos; ++i) {
      timer.expires_after(10ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  };
  auto race = [&]() -> boost::asio::awaitable<int> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto winner = co_await (core::process::run("/bin/sh", arguments, 30s) || child_started());
    co_return static_cast<int>(winner.index());
  };
  EXPECT_EQ(test::run_task(race()), 1);
  const std::string pid = wait_for_line(pid_file);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(reaped(std::stoi(pid)));
}

TEST(Process, DestroyedWaiterKillsAndReaps) {
  test::TempDir temp;
  const fs::path pid_file = temp.path() / "pid";
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        core::process::run("/bin/sh", {"-c", "echo $$ > \"$0\"; exec sleep 30", pid_file.string()},
                           30s),
        boost::asio::detached);
    io.poll();  // starts the child; the waiting coroutine stays suspended
    ASSERT_FALSE(wait_for_line(pid_file).empty());
  }  // the io_context goes away with the suspended coroutine
  EXPECT_TRUE(reaped(std::stoi(wait_for_line(pid_file))));
}

// Many children started and ended at once on several threads, as mobile
// transcodes under load: every wait ends with the child's own exit, never with a
// wake-up of the process descriptor taken for a cancelled wait.
TEST(Process, ConcurrentChildrenAllEndWithTheirExit) {
  constexpr int kLoops = 24;
  constexpr int kRunsPerLoop = 15;
  boost::asio::io_context io;
  std::atomic<int> exited{0};
  std::atomic<int> other{0};
  std::mutex mutex;
  std::string first_failure;
  const std::vector<std::string> arguments = {"-c", "sleep 0.0$(( $$ % 5 ))"};
  auto loop = [&]() -> boost::asio::awaitable<void> {
    for (int run = 0; run < kRunsPerLoop; ++run) {
      try {
        const Result result = co_await core::process::run("/bin/sh", arguments, 30s);
        if (result.succeeded()) {
          ++exited;
        } else {
          ++other;
        }
      } catch (const std::exception& error) {
        ++other;
        std::lock_guard lock(mutex);
        if (first_failure.empty()) first_failure = error.what();
      }
    }
  };
  for (int i = 0; i < kLoops; ++i) boost::asio::co_spawn(io, loop, boost::asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(exited.load(), kLoops * kRunsPerLoop)
      << other.load() << " failed, first: " << first_failure;
}

// A piped child: which stream is piped, the exit status of wait and poll, and a
// stop that kills and reaps.
TEST(Process, PipedChildStreamsStatusAndStop) {
  using Stream = core::process::OutputPipe::Stream;
  struct Case {
    const char* name;
    Stream stream;
    const char* script;
    std::string read;
    int status;
  };
  const Case cases[] = {
      {"output piped, error dropped", Stream::kOutput, "echo out; echo err >&2; exit 3", "out\n",
       3},
      {"error piped, output dropped", Stream::kError, "echo out; echo err >&2", "err\n", 0},
      {"ended by a signal", Stream::kOutput, "printf x; kill -9 $$", "x", 137},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const std::vector<std::string> arguments{"-c", test.script};
    auto read_all = [&]() -> boost::asio::awaitable<std::pair<std::string, int>> {
      const auto executor = co_await boost::asio::this_coro::executor;
      const std::vector<int> passed;
      auto child =
          core::process::OutputPipe::start(executor, "/bin/sh", arguments, passed, test.stream);
      std::string text;
      char chunk[64];
      while (true) {
        const std::size_t count = co_await child->read_some(boost::asio::buffer(chunk));
        if (count == 0) break;
        text.append(chunk, count);
      }
      const int status = co_await child->wait();
      // Reaped once: poll answers the same status again.
      EXPECT_EQ(child->poll(), status);
      co_return std::pair{text, status};
    };
    EXPECT_EQ(test::run_task(read_all()), (std::pair{test.read, test.status}));
  }

  test::TempDir temp;
  const fs::path pid_file = temp.path() / "pid";
  const std::vector<std::string> arguments{"-c", "echo $$ > \"$0\"; exec sleep 30",
                                           pid_file.string()};
  auto stop = [&]() -> boost::asio::awaitable<int> {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto child = core::process::OutputPipe::start(executor, "/bin/sh", arguments);
    EXPECT_FALSE(child->poll());
    const std::string pid = wait_for_line(pid_file);
    EXPECT_FALSE(pid.empty());
    const int status = co_await child->stop();
    EXPECT_TRUE(reaped(std::stoi(pid)));
    co_return status;
  };
  EXPECT_EQ(test::run_task(stop()), 128 + SIGKILL);
  boost::asio::io_context io;
  EXPECT_FALSE(core::process::OutputPipe::start(io.get_executor(), "/nonexistent/tool", {}));
}

}  // namespace
