#pragma once
// The page's read-only polls: a poll that finds the previous one still waiting for its answer
// joins it and gets the same answer, so a slow service sees one request of each kind, not a
// queue that grows every second.
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async.hpp"
#include "client/service_client.hpp"
#include "client/status.hpp"

namespace tvx::client {

// One call at a time; callers that come while it runs share its outcome (a value or the
// exception it ended with).
template <class T>
class JoinedCall {
 public:
  // Awaits `start()` (a function giving a Task<T>) unless a call is in flight, then awaits that.
  template <class Start>
  async::Task<T> run(Start start) {
    std::shared_ptr<Flight> flight;
    bool first = false;
    {
      std::lock_guard l(mutex_);
      if (!flight_) {
        flight_ = std::make_shared<Flight>();
        first = true;
      }
      flight = flight_;
      if (!first) ++flight->joined;
    }
    if (first) {
      try {
        auto running = start();
        flight->value = co_await std::move(running);
      } catch (...) {
        flight->failure = std::current_exception();
      }
      {
        std::lock_guard l(mutex_);
        flight_.reset();
      }
      flight->done.set();
    } else {
      co_await flight->done.wait();
    }
    if (flight->failure) std::rethrow_exception(flight->failure);
    co_return *flight->value;
  }

  // How many callers joined the call in flight; 0 when none runs.
  std::size_t joined() {
    std::lock_guard l(mutex_);
    return flight_ ? flight_->joined : 0;
  }

 private:
  struct Flight {
    std::size_t joined = 0;  // under the mutex
    async::Event done;
    std::optional<T> value;
    std::exception_ptr failure;
  };
  std::mutex mutex_;
  std::shared_ptr<Flight> flight_;
};

struct PollFlights {
  JoinedCall<VpnStatus> status;                         // get_status
  JoinedCall<std::optional<TrafficCounters>> traffic;  // traffic
};

}  // namespace tvx::client
