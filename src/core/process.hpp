#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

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
// order, and nothing else is inherited. The child leads a process group of its
// own, which every kill below reaches, and is killed by the kernel when the
// server ends, even by SIGKILL. When `timeout` passes the
// child is killed and reaped (kTimedOut); when the wait is cancelled, or the
// awaiting coroutine is destroyed, the child is killed and reaped as well.
boost::asio::awaitable<Result> run(std::filesystem::path program,
                                   std::vector<std::string> arguments,
                                   std::chrono::steady_clock::duration timeout,
                                   std::vector<int> passed = {});

// A running child whose standard output (or, with Stream::kError, its standard
// error) is a pipe that the owner reads as the output comes; standard input and
// the other stream are the null device and `passed` descriptors become its 3, 4,
// ... as for run(). Dropping it kills and reaps the child if it still runs, so an
// abandoned reader never leaves a process behind.
class OutputPipe {
 public:
  enum class Stream { kOutput, kError };

  // Starts the child; nothing when it could not be started, with errno telling why.
  static std::unique_ptr<OutputPipe> start(const boost::asio::any_io_executor& executor,
                                           const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments,
                                           const std::vector<int>& passed = {},
                                           Stream stream = Stream::kOutput);
  ~OutputPipe();
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  // Reads what is there, up to the buffer's size; 0 once the output has ended.
  // Throws std::system_error on a read error.
  boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buffer);
  // The read end itself, for readers that race a read against a timer or close it early.
  boost::asio::posix::stream_descriptor& output();

  // The exit status (128 + the signal number after a signal) once the child has
  // ended, without waiting.
  std::optional<int> poll();
  // Waits for the end without blocking the thread; the exit status as poll gives it.
  // Cancelling the wait leaves the child running.
  boost::asio::awaitable<int> wait();
  // Kills the child and waits until it is reaped; the exit status.
  boost::asio::awaitable<int> stop();

  struct State;

 private:
  explicit OutputPipe(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A child that runs beside the server for as long as its owner keeps it:
// standard input and output are the null device, standard error is the server's
// own, its environment is the server's with `environment` set on top, and no other
// descriptor is inherited. Like every child here it leads a process group of its
// own and dies with the server. Dropping it kills and reaps the child if it still
// runs.
class Background {
 public:
  // Starts the child; nothing when it could not be started, with errno telling why.
  static std::unique_ptr<Background> start(
      const std::filesystem::path& program, const std::vector<std::string>& arguments,
      const std::vector<std::pair<std::string, std::string>>& environment);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The exit status (128 + the signal number after a signal) once the child has
  // ended, without waiting; -1 when it was reaped elsewhere.
  std::optional<int> poll();
  // Kills the child (SIGKILL) and waits until it is reaped; the exit status.
  boost::asio::awaitable<int> stop();

  struct State;

 private:
  explicit Background(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace core::process
