#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace core {

// The long tasks of the process (scans, conversions, monitors, relay children,
// poll loops) as one group that shutdown cancels and then awaits for a bounded
// time, so that no work is left running detached.
//
// A coroutine member runs on a strand of its own and is cancelled the Asio way:
// a terminal cancellation is emitted into its cancellation slot, so the wait it
// is in (a timer, a socket, a child process through core::process) ends with
// operation_aborted and its next co_await throws. A blocking member cannot be
// interrupted: it gets a stop token and tests it between steps.
//
// Nothing a member throws leaves the group: the cause is logged once as
// "<name>: <cause>"; the end of a cancelled member is not logged.
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on a strand of `executor`. Once the group is cancelled a new
  // member is cancelled as soon as it starts.
  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
             std::string name);
  // Runs `job` on the blocking pool; its stop token is set when the group is cancelled.
  void post(std::function<void(std::stop_token)> job, std::string name);

  // Asks every member, running or started later, to end. Safe from any thread.
  void cancel();
  // The token that cancel() stops. A coroutine member hands it to the blocking
  // jobs it awaits: they run beyond the reach of its cancellation slot.
  std::stop_token stop_token() const;
  bool cancelled() const;
  // How many members have not ended yet.
  std::size_t running() const;
  // Completes when no member runs any more, or when `limit` has passed; true
  // when none runs.
  boost::asio::awaitable<bool> join(std::chrono::steady_clock::duration limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's one group of long tasks. Join it with
//   core::long_tasks().spawn(executor, watch_queue(app, ...), "Speaker monitor");
//   core::long_tasks().post(walk_folders, "Movie scan");  // a job taking a std::stop_token
// Shutdown cancels it when it begins and awaits it for a bounded time before the
// process ends; a member that outlives that wait ends with the process.
TaskGroup& long_tasks();

}  // namespace core
