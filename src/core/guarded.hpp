#pragma once
#include <mutex>
#include <utility>

namespace core {

// A value behind a plain mutex. The lock is held only for short, non-waiting
// work and never across a co_await.
template <class T>
class Guarded {
 public:
  class Handle {
   public:
    Handle(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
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
    std::lock_guard lock(mutex_);
    return std::forward<Function>(function)(value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace core
