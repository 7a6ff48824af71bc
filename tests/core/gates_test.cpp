// The async gates: permits, waiting in turn, time-outs and waiters that go away.
#include "core/gates.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "support/io.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Exercises a counting semaphore, whose permits go back when their owner is destroyed or releases
// them, and a helper that runs a callable on another thread and resumes the awaiting coroutine
// with its result or exception. The tests that wait spawn coroutines on a local or shared
// io_context and run it on the test's own thread, so locals captured by reference are shared
// without locks among those coroutines. Final counts and results are checked once the loop has
// returned.
TEST(Gates, PermitsComeBackWhenDropped) {
  core::AsyncSemaphore gate(2);
  auto first = gate.try_acquire();
  auto second = gate.try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(gate.try_acquire());
  first.reset();
  EXPECT_EQ(gate.available(), 1u);
  core::Permit moved = std::move(*second);
  // The optional still holds the moved-from permit. Destroying it must give nothing back, or the
  // count would read 2 here while `moved` still owns one.
  second.reset();
  EXPECT_EQ(gate.available(), 1u);
  moved.release();
  EXPECT_EQ(gate.available(), 2u);
}

TEST(Gates, WaitersAreServedInTurnAndTimeOut) {
  asio::io_context io;
  core::AsyncSemaphore gate(1);
  std::vector<int> order;
  std::optional<bool> timed_out_got_permit;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto held = co_await gate.acquire();
        // Three waiters queue up behind the holder; one gives up after 20 ms.
        for (int i = 1; i <= 2; ++i) {
          // `i` is captured by value because the coroutine uses it after the loop has moved on;
          // the rest outlives io.run().
          asio::co_spawn(
              co_await asio::this_coro::executor,
              [&, i]() -> asio::awaitable<void> {
                auto permit = co_await gate.acquire();
                order.push_back(i);
                asio::steady_timer pause(co_await asio::this_coro::executor, 5ms);
                co_await pause.async_wait(asio::use_awaitable);
              },
              asio::detached);
        }
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
              auto permit = co_await gate.acquire_for(20ms);
              timed_out_got_permit = permit.has_value();
            },
            asio::detached);
        // Holding for 60 ms outlasts the 20 ms limit, so the timed waiter must expire before any
        // permit is freed.
        asio::steady_timer pause(co_await asio::this_coro::executor, 60ms);
        co_await pause.async_wait(asio::use_awaitable);
        held.release();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // An empty optional would mean that the timed waiter never resumed, which differs from resuming
  // without a permit.
  EXPECT_EQ(timed_out_got_permit, std::optional<bool>(false));
  EXPECT_EQ(gate.available(), 1u);
}

TEST(Gates, AWaiterThatIsDestroyedPassesItsTurnOn) {
  core::AsyncSemaphore gate(1);
  auto held = gate.try_acquire();
  {
    asio::io_context io;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { auto permit = co_await gate.acquire(); },
        asio::detached);
    io.run_for(20ms);
    // The io_context is destroyed with the waiter still queued.
  }
  // If the destroyed waiter still had its place in the queue, this permit would go to it and the
  // count would stay 0.
  held.reset();
  EXPECT_EQ(gate.available(), 1u);
}

TEST(Gates, BlockingWorkRunsOffTheCallingThread) {
  asio::io_context io;
  std::thread::id caller;
  std::thread::id worker;
  int result = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        caller = std::this_thread::get_id();
        auto job = [&] {
          worker = std::this_thread::get_id();
          return 42;
        };
        result = co_await core::blocking(job);
        EXPECT_TRUE(std::this_thread::get_id() == caller);
        bool threw = false;
        try {
          auto job2 = []() -> int { throw std::runtime_error("boom"); };
          co_await core::blocking(job2);
        } catch (const std::runtime_error&) {
          threw = true;
        }
        EXPECT_TRUE(threw);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(worker != caller);
}

// A client that hangs up cancels its request while a pool job runs for it: the
// job's result still arrives and the process goes on.
TEST(Gates, ACallerCancelledWhileItsBlockingJobRunsGetsTheResult) {
  asio::io_context& io = test::lasting_io_context();
  asio::cancellation_signal hang_up;
  std::atomic<bool> cancelled{false};
  std::optional<int> result;
  bool finished = false;
  // The coroutine reaches its captures through this lambda object, so the lambda is a named local
  // that outlives io.run().
  auto request = [&]() -> asio::awaitable<void> {
    auto job = [&] {
      // The job posts the signal to the loop's thread, where the coroutine lives, and then spins
      // until it was emitted, so the cancellation lands while the job is still running.
      asio::post(io, [&] {
        hang_up.emit(asio::cancellation_type::terminal);
        cancelled = true;
      });
      while (!cancelled) std::this_thread::sleep_for(1ms);
      return 7;
    };
    result = co_await core::blocking(job);
  };
  asio::co_spawn(
      io, request(),
      asio::bind_cancellation_slot(hang_up.slot(), [&](std::exception_ptr) { finished = true; }));
  io.run();
  EXPECT_TRUE(finished);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
}

}  // namespace
