#pragma once
#include <mutex>
#include <utility>

namespace core {

// A value behind a plain mutex. The lock is held only for short, non-waiting
// work and never across a co_await.
//
// A value with a settle() member is settled before each release of the lock,
// also when the holder throws, so the next holder finds it at rest (a database
// connection ends the reads its statements left open).
template <class T>
class Guarded {
 public:
  class Handle {
   public:
    Handle(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    Handle(Handle&& other) noexcept = default;
    Handle& operator=(Handle&&) = delete;
    ~Handle() {
      if constexpr (requires(T & held) { held.settle(); }) {
        if (lock_.owns_lock()) value_->settle();
      }
    }
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  Handle lock() { return Handle(mutex_, value_); }

  template <class Function>
  decltype(auto) with(Function&& function) {
    Handle handle = lock();
    return std::forward<Function>(function)(*handle);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace core
