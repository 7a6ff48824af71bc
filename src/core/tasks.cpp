#include "core/tasks.hpp"

#include <list>
#include <mutex>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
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

struct TaskGroup::State {
  mutable std::mutex mutex;
  bool cancelled = false;
  std::size_t running = 0;
  std::list<std::shared_ptr<Member>> members;
  std::stop_source stop;
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() = default;

void TaskGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task,
                      std::string name) {
  auto member = std::make_shared<Member>(asio::make_strand(executor));
  bool cancel_now = false;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
    state_->members.push_back(member);
    cancel_now = state_->cancelled;
  }
  auto finished = [state = state_, member, name = std::move(name)](std::exception_ptr failure) {
    log_failure(name, failure);
    std::lock_guard lock(state->mutex);
    state->members.remove(member);
    --state->running;
  };
  asio::co_spawn(member->strand, std::move(task),
                 asio::bind_cancellation_slot(member->signal.slot(), std::move(finished)));
  if (cancel_now) emit_cancellation(member);
}

void TaskGroup::post(std::function<void(std::stop_token)> job, std::string name) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
  }
  asio::post(blocking_pool(), [state = state_, job = std::move(job), name = std::move(name)] {
    try {
      job(state->stop.get_token());
    } catch (...) {
      log_failure(name, std::current_exception());
    }
    std::lock_guard lock(state->mutex);
    --state->running;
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

bool TaskGroup::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

asio::awaitable<bool> TaskGroup::join(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  while (running() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    pause.expires_after(std::chrono::milliseconds(10));
    auto [error] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    static_cast<void>(error);
  }
  co_return true;
}

TaskGroup& long_tasks() {
  static TaskGroup group;
  return group;
}

}  // namespace core
