#pragma once
// A value behind a plain lock of its own: reach it only through `lock()`, whose guard holds the
// lock for as long as it lives. Keep guards short: never across a wait, a request or an event.
#include <cstdint>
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

// A Guarded value whose changes are counted: a guard that leaves the value different from what it
// found raises the revision as it releases the lock. A reader can note the revision, let go of
// the lock and later tell whether anyone changed the value meanwhile (also when a second change
// brought back the first value).
template <class T>
class Revised {
 public:
  class Access {
   public:
    Access(std::mutex& m, T& v, std::uint64_t& revision) : lock_(m), value_(&v), revision_(&revision), before_(v) {}
    ~Access() {
      if (!(*value_ == before_)) ++*revision_;
    }
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // The revision of the value as this guard found it.
    std::uint64_t revision() const { return *revision_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
    std::uint64_t* revision_;
    T before_;
  };

  Revised() = default;
  explicit Revised(T value) : value_(std::move(value)) {}
  Revised(const Revised&) = delete;
  Revised& operator=(const Revised&) = delete;

  Access lock() { return Access(mutex_, value_, revision_); }
  T copy() {
    std::lock_guard l(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_{};
  std::uint64_t revision_ = 0;
};

}  // namespace tvx
