#pragma once
// Running coroutines to completion from a test. The blocking pool does the
// blocking work, as in the server.
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/io.hpp"

namespace test {

// Runs the coroutine on this thread, on a context of its own that outlives the
// pool's hand-over (see lasting_io_context), until it and whatever it started
// there have ended; its result, or its exception rethrown.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context& io = lasting_io_context();
  auto guard = boost::asio::make_work_guard(io);
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) {
      failure = error;
      guard.reset();
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
      failure = error;
      if (!error) result.emplace(std::move(value));
      guard.reset();
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

// Runs the coroutines at once on two I/O threads and returns their results in
// order; the first exception is rethrown once all have ended.
template <class T>
std::vector<T> run_all(std::vector<std::function<boost::asio::awaitable<T>()>> makers) {
  boost::asio::io_context& io = lasting_io_context();
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::future<T>> futures;
  for (auto& make : makers) {
    futures.push_back(boost::asio::co_spawn(io, make(), boost::asio::use_future));
  }
  std::thread first([&] { io.run(); });
  std::thread second([&] { io.run(); });
  std::vector<T> results;
  std::exception_ptr failure;
  for (auto& future : futures) {
    try {
      results.push_back(future.get());
    } catch (...) {
      failure = std::current_exception();
    }
  }
  guard.reset();
  io.stop();
  first.join();
  second.join();
  if (failure) std::rethrow_exception(failure);
  return results;
}

}  // namespace test
