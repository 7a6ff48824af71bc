/*
 * Runs coroutines and blocking jobs as one group that can be cancelled and waited for together.
 * Starting either kind raises a shared count, and its end lowers the count and wakes the joiners
 * at zero. Cancelling reaches coroutines through a signal and blocking jobs through a stop token,
 * which a job has to check itself. The shared state is held by the running work too, so it
 * outlives the group object if need be.
 */
#include "core/tasks.hpp"

#include <list>
#include <mutex>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace core {
namespace asio = boost::asio;

namespace {

// One coroutine of a group. The strand runs both the coroutine and the emission of its signal, so
// the two never overlap on different threads.
struct Member {
  explicit Member(asio::strand<asio::any_io_executor> executor) : strand(std::move(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted on `strand` only
};

bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (const std::system_error& error) {
    return error.code() == std::errc::operation_canceled;
  } catch (...) {
    return false;
  }
}

void log_failure(const std::string& name, const std::exception_ptr& failure) {
  // A coroutine that ended normally passes a null pointer, and one ended by cancellation has not
  // failed, so neither is logged.
  if (!failure || is_cancellation(failure)) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    log_line(name + ": " + error.what());
  } catch (...) {
    log_line(name + ": unknown failure");
  }
}

void emit_cancellation(const std::shared_ptr<Member>& member) {
  asio::post(member->strand, [member] { member->signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace

using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct TaskGroup::State {
  mutable std::mutex mutex;
  bool cancelled = false;
  std::size_t running = 0;
  std::list<std::shared_ptr<Member>> members;
  std::stop_source stop;
  std::list<std::shared_ptr<Wakeup>> joiners;  // woken when the last member ends

  // Counts one member out; the joiners learn when none is left.
  void ended(const std::shared_ptr<Member>& member) {
    // Filled under the lock but woken outside it; the copied pointers keep each channel alive even
    // if its join returns meanwhile.
    std::list<std::shared_ptr<Wakeup>> waiting;
    {
      std::lock_guard lock(mutex);
      if (member) members.remove(member);
      if (--running == 0) waiting = joiners;
    }
    for (const auto& joiner : waiting) joiner->try_send(boost::system::error_code{});
  }
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

// Neither cancels nor waits: work still running keeps the state alive through its own reference.
TaskGroup::~TaskGroup() = default;

void TaskGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task,
                      std::string name) {
  auto member = std::make_shared<Member>(asio::make_strand(executor));
  bool cancel_now = false;
  {
    std::lock_guard lock(state_->mutex);
    // Counted before the work starts, so that a quick end cannot lower the count first. The flag
    // is read under the same lock that cancel() holds while setting it and copying the members, so
    // a new member is either in that copy or sees the flag here.
    ++state_->running;
    state_->members.push_back(member);
    cancel_now = state_->cancelled;
  }
  // Holding the member here keeps its strand and signal alive until the coroutine has completed.
  auto finished = [state = state_, member, name = std::move(name)](std::exception_ptr failure) {
    log_failure(name, failure);
    state->ended(member);
  };
  asio::co_spawn(member->strand, std::move(task),
                 asio::bind_cancellation_slot(member->signal.slot(), std::move(finished)));
  // Comes after co_spawn, because a signal emitted before a handler is attached to its slot is
  // lost.
  if (cancel_now) emit_cancellation(member);
}

void TaskGroup::post(std::function<void(std::stop_token)> job, std::string name) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
  }
  // A job posted after cancel() still runs, but with a token that already asks it to stop.
  asio::post(blocking_pool(), [state = state_, job = std::move(job), name = std::move(name)] {
    try {
      job(state->stop.get_token());
    } catch (...) {
      log_failure(name, std::current_exception());
    }
    // Reached after a throw as well, since the catch above swallows it; otherwise the count would
    // never return to zero. A job has no member to remove, hence the null.
    state->ended(nullptr);
  });
}

void TaskGroup::cancel() {
  std::list<std::shared_ptr<Member>> members;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    members = state_->members;
  }
  state_->stop.request_stop();
  for (const auto& member : members) emit_cancellation(member);
}

std::stop_token TaskGroup::stop_token() const {
  return state_->stop.get_token();
}

bool TaskGroup::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

asio::awaitable<bool> TaskGroup::join(std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // Errors come back as values, so the wait that loses the race below and is cancelled does not
  // throw.
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, limit);
  // Room for one message keeps a wake-up sent while the joiner is not receiving.
  auto wakeup = std::make_shared<Wakeup>(executor, 1);
  {
    std::lock_guard lock(state_->mutex);
    // Checked and registered under one lock, so the last member cannot end unnoticed between the
    // two steps.
    if (state_->running == 0) co_return true;
    state_->joiners.push_back(wakeup);
  }
  // A wake-up left from an earlier moment without members only means: look again.
  while (running() > 0 && std::chrono::steady_clock::now() < deadline.expiry()) {
    co_await (wakeup->async_receive(use_tuple) || deadline.async_wait(use_tuple));
  }
  std::lock_guard lock(state_->mutex);
  state_->joiners.remove(wakeup);
  // The count decides, not the clock: work that ended right at the deadline still gives true.
  co_return state_->running == 0;
}

TaskGroup& long_tasks() {
  static TaskGroup group;
  return group;
}

}  // namespace core
