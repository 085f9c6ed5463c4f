#pragma once
// The pools the application's blocking steps run on. The exchanges with the service (status,
// connect, disconnect, protect, traffic, quit's stop) have a lane of their own, so that none of
// them waits behind an outside lookup, a backend call or a long update that holds a thread.
#include <cstddef>

#include <asio/thread_pool.hpp>

namespace tvx::client {

// HTTP calls (backend, outside lookups, the assistant) and the update request: a privacy check
// holds three at once and a question up to 150 s.
inline constexpr std::size_t kOutsideThreads = 8;
// At most one connect attempt, one disconnect and one quit stop, one status and one traffic poll
// (each joined while it waits), the protect of the one change under the protection lock and the
// protection reads of the page: eight leave room.
inline constexpr std::size_t kServiceThreads = 8;

struct BlockingLanes {
  asio::thread_pool outside{kOutsideThreads};
  asio::thread_pool service{kServiceThreads};

  // Waits for the work under way, then ends the threads.
  void join() {
    outside.join();
    service.join();
  }
};

}  // namespace tvx::client
