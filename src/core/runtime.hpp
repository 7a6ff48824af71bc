#pragma once
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core {

// The pool for blocking work (SQLite, directory walks, tags, images, waiting for
// child processes); the I/O threads never block.
boost::asio::thread_pool& blocking_pool();

// Resumes the awaiting coroutine on its own executor after `duration`; a
// cancellation ends the wait early with boost::system::system_error.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

namespace detail {

template <class Work>
auto run_blocking(Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
  using Result = std::invoke_result_t<Work&>;
  auto run = [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> {
    if constexpr (std::is_void_v<Result>) {
      work();
      co_return;
    } else {
      co_return work();
    }
  };
  // The caller's cancellation is not passed on to the pool's coroutine: a blocking
  // job cannot stop midway, and a coroutine cancelled while its job runs (a client
  // that hung up) would throw from its last step on the pool thread, outside any
  // handler, and end the process. The caller sees its cancellation at its next
  // co_await instead.
  auto token = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                   boost::asio::use_awaitable);
  if constexpr (std::is_void_v<Result>) {
    co_await boost::asio::co_spawn(blocking_pool().get_executor(), std::move(run),
                                   std::move(token));
  } else {
    Result result = co_await boost::asio::co_spawn(blocking_pool().get_executor(), std::move(run),
                                                   std::move(token));
    co_return result;
  }
}

}  // namespace detail

// Runs `job` on the blocking pool and resumes the awaiting coroutine on its own
// executor with the result (or the exception `job` threw). `job` is moved from.
//
// The job must be a named object: GCC 12 destroys a temporary that lives across
// a co_await twice, so a lambda written inside the co_await expression would be
// destroyed twice (a double free). Passing a temporary does not compile.
template <class Work>
auto blocking(Work& job) -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
  return detail::run_blocking(std::move(job));
}

template <class Work>
requires(!std::is_lvalue_reference_v<Work>) void blocking(Work&& job) = delete;

}  // namespace core
