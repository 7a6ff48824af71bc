#include "core/runtime.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace core {

boost::asio::thread_pool& blocking_pool() {
  // Blocking jobs mostly wait on disks and child processes, so the pool is wider
  // than the number of cores.
  static boost::asio::thread_pool pool(std::max(8u, std::thread::hardware_concurrency() * 2));
  return pool;
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace core
