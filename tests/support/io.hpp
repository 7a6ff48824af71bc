#pragma once
// I/O contexts for tests that run coroutines in process.
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace test {

// An io_context that lives until the process ends. A blocking job that a finished
// test left on the shared pool still hands its result back to its context, and the
// pool thread lets go of the context's executor only after that hand-over; the
// context must outlive both.
inline boost::asio::io_context& lasting_io_context() {
  static auto* contexts = new std::vector<std::unique_ptr<boost::asio::io_context>>();
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  return *contexts->emplace_back(std::make_unique<boost::asio::io_context>());
}

}  // namespace test
