#include "core/runtime.hpp"

#include <algorithm>
#include <thread>

namespace core {

boost::asio::thread_pool& blocking_pool() {
  // Blocking jobs mostly wait on disks and child processes, so the pool is wider
  // than the number of cores.
  static boost::asio::thread_pool pool(std::max(8u, std::thread::hardware_concurrency() * 2));
  return pool;
}

}  // namespace core
