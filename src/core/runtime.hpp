#pragma once
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core {

// The pool for blocking work (SQLite, directory walks, tags, images, waiting for
// child processes); the I/O threads never block.
boost::asio::thread_pool& blocking_pool();

// Runs `work` on the blocking pool and resumes the awaiting coroutine on its own
// executor with the result (or the exception `work` threw).
template <class Work>
auto blocking(Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
  using Result = std::invoke_result_t<Work&>;
  auto run = [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> {
    if constexpr (std::is_void_v<Result>) {
      work();
      co_return;
    } else {
      co_return work();
    }
  };
  if constexpr (std::is_void_v<Result>) {
    co_await boost::asio::co_spawn(blocking_pool().get_executor(), std::move(run),
                                   boost::asio::use_awaitable);
  } else {
    Result result = co_await boost::asio::co_spawn(blocking_pool().get_executor(), std::move(run),
                                                   boost::asio::use_awaitable);
    co_return result;
  }
}

}  // namespace core
