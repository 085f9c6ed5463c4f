#pragma once
// The asynchronous runtime: Asio with C++20 coroutines. Heavy to compile, so only modules
// that run tasks include this header.
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

namespace tvx::async {

template <class T = void>
using Task = asio::awaitable<T>;

using Channel = asio::experimental::concurrent_channel<void(std::error_code, int)>;  // (asio 1.22 cannot take a lone error_code)

// A flag that starts false and, once set, stays set. Any number of tasks can wait on it; a
// wait that starts after the flag was set ends at once. `set` is safe from any thread.
// Waiting honours cancellation (for example the losing side of a race).
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  bool is_set() const;
  Task<void> wait();

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::vector<std::weak_ptr<Channel>> waiters_;
};

// A mutual-exclusion lock that may be held across waits. Lock with `co_await lock()`; the
// returned guard releases it.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        mutex_ = std::exchange(o.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release();

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  explicit AsyncMutex(const asio::any_io_executor& ex);
  Task<Guard> lock();

 private:
  Channel tokens_;
};

// A multi-threaded runtime: an io_context served by a pool of worker threads.
class Runtime {
 public:
  explicit Runtime(std::size_t threads = 0);  // 0: one per usable core, at least 2
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }

  // Runs a task on the workers and blocks the calling thread until it ends.
  template <class T>
  T block_on(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Stops the workers; tasks still suspended are abandoned.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Runs a blocking function on a pool thread and resumes the caller with its result.
template <class F>
auto run_blocking(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      pool, [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); }, asio::use_awaitable);
}

// Waits for the given time, honouring cancellation.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace tvx::async
