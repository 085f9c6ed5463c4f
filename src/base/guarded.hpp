#pragma once
// A record behind its own plain lock: the only way to reach the value is through a guard.
#include <mutex>
#include <utility>

namespace tvx {

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    explicit Guard(Guarded& g) : lock_(g.mutex_), value_(g.value_) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Guard lock() { return Guard(*this); }
  // A copy taken under the lock.
  T copy() {
    std::lock_guard l(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace tvx
