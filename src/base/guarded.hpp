#pragma once
// A value behind a plain lock of its own: reach it only through `lock()`, whose guard holds the
// lock for as long as it lives. Keep guards short: never across a wait, a request or an event.
#include <mutex>
#include <utility>

namespace tvx {

template <class T>
class Guarded {
 public:
  class Access {
   public:
    Access(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Access lock() { return Access(mutex_, value_); }
  // A copy taken under the lock.
  T copy() {
    std::lock_guard l(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace tvx
