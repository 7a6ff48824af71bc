// The task group of long tasks: cancellation reaches waiting coroutines and
// blocking jobs, failures stay inside, and the join is bounded.
#include "core/tasks.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sets the flag only when the wait is broken off by an exception; a timer that ran out would leave
// it false. The flag is shared so that it lives as long as the coroutine or the test needs it.
asio::awaitable<void> wait_an_hour(std::shared_ptr<std::atomic<bool>> ended) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::hours(1));
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (...) {
    ended->store(true);
    // Passed on so that the group sees how its member ended and can tell a cancellation from a
    // failure.
    throw;
  }
}

// The co_return is never reached, but it makes this a coroutine: the exception then comes out when
// it runs inside the group, not at the call that creates it.
asio::awaitable<void> fail_at_once() {
  throw std::runtime_error("the disk went away");
  co_return;
}

// Cancels the group (unless told not to) and joins it with `limit`, on `io`.
bool cancel_and_join(asio::io_context& io, core::TaskGroup& group, Clock::duration limit,
                     bool cancel = true) {
  // Stays empty if the join never finishes, which then counts as not joined.
  std::optional<bool> joined;
  auto finish = [&]() -> asio::awaitable<void> {
    if (cancel) group.cancel();
    joined = co_await group.join(limit);
  };
  asio::co_spawn(io, finish, asio::detached);
  // Five seconds beyond the limit, so a join that overruns fails the test instead of hanging it.
  io.run_for(limit + 5s);
  return joined.value_or(false);
}

TEST(TaskGroup, CancelEndsAWaitingCoroutineAndJoinReturnsAtOnce) {
  asio::io_context io;
  core::TaskGroup group;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  group.spawn(io.get_executor(), wait_an_hour(ended), "Waiting task");
  EXPECT_EQ(group.running(), 1u);
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  EXPECT_TRUE(cancel_and_join(io, group, 5s));
  // Well under the join's limit of five seconds, so the cancellation ended the wait and not the
  // limit.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(ended->load());
  EXPECT_EQ(group.running(), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a cancelled member is not a failure";
}

TEST(TaskGroup, AMemberStartedAfterCancelEndsAtOnce) {
  asio::io_context io;
  core::TaskGroup group;
  group.cancel();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  group.spawn(io.get_executor(), wait_an_hour(ended), "Late task");
  // Passes false because the cancel made before the spawn has to be enough.
  EXPECT_TRUE(cancel_and_join(io, group, 5s, false));
  EXPECT_TRUE(ended->load());
}

TEST(TaskGroup, AFailureIsLoggedOnceAndGoesNoFurther) {
  asio::io_context io;
  core::TaskGroup group;
  testing::internal::CaptureStderr();
  group.spawn(io.get_executor(), fail_at_once(), "Movie scan");
  EXPECT_TRUE(cancel_and_join(io, group, 5s, false));
  // Comparing the whole output also catches a second log line.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Movie scan: the disk went away\n");
  EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroup, BlockingJobsSeeTheStopAndAreJoined) {
  asio::io_context io;
  core::TaskGroup group;
  std::atomic<bool> started{false};
  auto walk = [&started](std::stop_token stop) {
    started = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
  };
  // Nothing runs io yet, so the job must start on another thread or the wait below would never
  // end. That wait makes sure the cancel meets a running job.
  group.post(walk, "Library scan");
  while (!started) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(group.running(), 1u);
  EXPECT_TRUE(cancel_and_join(io, group, 5s));
  EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroup, JoinGivesUpAfterItsLimit) {
  asio::io_context io;
  core::TaskGroup group;
  std::atomic<bool> release{false};
  auto stubborn = [&release](std::stop_token) {
    while (!release) std::this_thread::sleep_for(1ms);
  };
  group.post(stubborn, "Stubborn job");
  const auto start = Clock::now();
  EXPECT_FALSE(cancel_and_join(io, group, 200ms));
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(group.running(), 1u);
  // The job refers to this local flag, so the test must let it finish before returning.
  release = true;
  while (group.running() > 0) std::this_thread::sleep_for(1ms);
}

}  // namespace
