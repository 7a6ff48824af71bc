/*
 * Implements a coroutine semaphore whose permits pass straight from a holder to the next waiter.
 * acquire_for takes a free permit under the mutex, or queues a Waiter and suspends on its channel;
 * give_back, reached when a Permit is released, marks the first unfinished waiter as granted and
 * then signals it. The granted flag, not the signal, decides who owns a permit. WaitGuard cleans
 * up when a wait ends without its permit being taken.
 */
#include "core/gates.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core {
namespace asio = boost::asio;

namespace detail {

struct Waiter {
  // Room for one message lets the signal be stored when it is sent before the waiter has begun to
  // receive, so the wake-up is not lost.
  explicit Waiter(const asio::any_io_executor& executor) : signal(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
  bool granted = false;  // guarded by the semaphore's mutex
  bool finished = false;
};

struct SemaphoreState {
  std::mutex mutex;
  std::size_t available = 0;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Hands a returned permit to the first waiter, or puts it back.
  void give_back() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex);
      while (!waiters.empty() && !next) {
        next = waiters.front();
        waiters.pop_front();
        if (next->finished) next.reset();
      }
      // The count grows only when nobody is waiting. A permit handed on never passes through it,
      // so a newcomer's try_acquire cannot overtake the queue.
      if (!next) {
        ++available;
        return;
      }
      next->granted = true;
    }
    next->signal.try_send(boost::system::error_code{});
  }
};

}  // namespace detail

namespace {

// Leaves the queue when the waiting coroutine ends without taking its permit
// (a time-out, or the coroutine was destroyed while it waited).
struct WaitGuard {
  std::shared_ptr<detail::SemaphoreState> state;
  std::shared_ptr<detail::Waiter> waiter;
  bool taken = false;

  ~WaitGuard() {
    if (taken) return;
    bool pass_on = false;
    {
      std::lock_guard lock(state->mutex);
      waiter->finished = true;
      // A permit may have been granted just before this lock was taken. Because finished is set
      // under the same lock, no later give_back picks this waiter, and the permit is passed on
      // exactly once.
      pass_on = waiter->granted;
      std::erase(state->waiters, waiter);
    }
    // give_back locks the same mutex, which is not recursive, so the block above must have ended.
    if (pass_on) state->give_back();
  }
};

}  // namespace

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Permit::release() {
  // Moving the state out empties the permit first, so a second release, or the destructor after
  // it, returns nothing.
  if (auto state = std::move(state_)) state->give_back();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->available = permits;
}

std::optional<Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

asio::awaitable<Permit> AsyncSemaphore::acquire() {
  auto permit = co_await acquire_for(std::chrono::steady_clock::duration::max());
  if (!permit) throw boost::system::system_error(asio::error::operation_aborted, "acquire");
  co_return std::move(*permit);
}

asio::awaitable<std::optional<Permit>> AsyncSemaphore::acquire_for(
    std::chrono::steady_clock::duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<detail::Waiter>(executor);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->available > 0) {
      --state_->available;
      co_return Permit(state_);
    }
    state_->waiters.push_back(waiter);
  }
  WaitGuard guard{state_, waiter};
  if (timeout == std::chrono::steady_clock::duration::max()) {
    boost::system::error_code ignored;
    co_await waiter->signal.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
  } else {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(executor, timeout);
    boost::system::error_code ignored;
    co_await (waiter->signal.async_receive(asio::redirect_error(asio::use_awaitable, ignored)) ||
              timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
  }
  {
    std::lock_guard lock(state_->mutex);
    // Checked whichever side ended the wait: a permit granted just as the timer fired is still
    // taken. Setting taken keeps the guard from giving it back as well.
    if (waiter->granted) {
      guard.taken = true;
      waiter->finished = true;
      co_return Permit(state_);
    }
  }
  // A waiter whose request was cancelled (its client hung up, or shutdown) leaves
  // the queue with the cancellation, not with an answer of "no permit in time".
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "acquire");
  }
  co_return std::nullopt;
}

}  // namespace core
