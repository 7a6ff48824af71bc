#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace core {

namespace detail {
struct SemaphoreState;
}

// One permit of an AsyncSemaphore; returns itself when dropped. Permits own a
// reference to their semaphore, so a permit may move into a spawned task and
// outlive the request that took it.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  void release();
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// A counting gate that coroutines await without blocking their thread. Waiters
// are served first come, first served. A waiter whose coroutine is destroyed
// leaves the queue (or passes on a permit it was just handed).
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);

  boost::asio::awaitable<Permit> acquire();
  // Nothing when no permit came within `timeout`.
  boost::asio::awaitable<std::optional<Permit>> acquire_for(
      std::chrono::steady_clock::duration timeout);
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// An async mutex is a semaphore with one permit; its permit is the lock guard.
class AsyncMutex {
 public:
  AsyncMutex() : gate_(1) {}
  boost::asio::awaitable<Permit> lock() { return gate_.acquire(); }
  // Nothing when the lock did not come free within `timeout`.
  boost::asio::awaitable<std::optional<Permit>> lock_for(
      std::chrono::steady_clock::duration timeout) {
    return gate_.acquire_for(timeout);
  }
  bool locked() const { return gate_.available() == 0; }

 private:
  AsyncSemaphore gate_;
};

}  // namespace core
