#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace core::process {

struct Result {
  enum class Outcome { kExited, kTimedOut, kNotStarted };
  Outcome outcome = Outcome::kNotStarted;
  int status = -1;  // the exit status; 128 + the signal number when a signal ended it

  bool succeeded() const { return outcome == Outcome::kExited && status == 0; }
};

// Runs `program` with `arguments` (no shell, no search path) and waits for it to
// exit without blocking the calling thread. Standard input, output and error are
// the null device; the descriptors in `passed` become the child's 3, 4, ... in
// order, and nothing else is inherited. When `timeout` passes the
// child is killed and reaped (kTimedOut); when the wait is cancelled, or the
// awaiting coroutine is destroyed, the child is killed and reaped as well.
boost::asio::awaitable<Result> run(std::filesystem::path program,
                                   std::vector<std::string> arguments,
                                   std::chrono::steady_clock::duration timeout,
                                   std::vector<int> passed = {});

}  // namespace core::process
