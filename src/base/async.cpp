/*
 * Coroutine waits built on one-slot channels, plus the threads that run the tasks. A slot keeps a
 * message sent before its receiver arrives, so neither the event nor the lock loses a wakeup.
 * Shutdown drops the work guard, stops the context and only then joins the threads.
 */
#include "base/async.hpp"

#include <sched.h>

#include <asio/this_coro.hpp>

namespace tvx::async {

void Event::set() {
  std::vector<std::weak_ptr<Channel>> waiters;
  {
    std::lock_guard lock(mutex_);
    set_ = true;
    // Swapped out under the lock and signalled after it, so no send runs while mutex_ is held.
    waiters.swap(waiters_);
  }
  for (auto& weak : waiters) {
    if (auto ch = weak.lock()) ch->try_send(std::error_code{}, 0);
  }
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

Task<void> Event::wait() {
  auto ch = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(mutex_);
    // Test and registration share one lock: a set() is either seen here or finds this channel in
    // the list.
    if (set_) co_return;
    // The coroutine frame owns the channel, so a wait that was cancelled leaves an expired entry
    // behind.
    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
    waiters_.push_back(ch);
  }
  // A cancelled wait throws operation_aborted, as any cancelled Asio operation does.
  co_await ch->async_receive(asio::use_awaitable);
}

// A token in the slot means unlocked; lock() takes it out.
AsyncMutex::AsyncMutex(const asio::any_io_executor& ex) : tokens_(ex, 1) { tokens_.try_send(std::error_code{}, 0); }

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await tokens_.async_receive(asio::use_awaitable);
  co_return Guard(this);
}

void AsyncMutex::Guard::release() {
  // Emptying the guard first makes a second release do nothing.
  if (mutex_) std::exchange(mutex_, nullptr)->tokens_.try_send(std::error_code{}, 0);
}

namespace {

// The cores this process may run on (its affinity), not all the machine has: more workers than
// cores only fight over the one event queue.
std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

Runtime::Runtime(std::size_t threads) : work_(io_.get_executor()) {
  if (threads == 0) threads = std::max<std::size_t>(2, usable_cores());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  // A worker must not get here, as it would join itself.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tvx::async
