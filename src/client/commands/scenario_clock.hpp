#pragma once
// The scenario clock: once a second it looks whether a rotation step is due or the timer has
// ended, tells the page, and ends the VPN connection when the timer runs out.
#include <cstdint>
#include <functional>

#include <asio/any_io_executor.hpp>

#include "base/async.hpp"
#include "client/app_shell.hpp"

namespace tvx::client {

// The clock's time and pace. Production: the handle's clock (app_now) and a one-second sleep;
// tests give their own. `tick` waits for the next look and says whether to go on.
struct ScenarioClock {
  std::function<std::uint64_t()> now;
  std::function<bool()> tick;
};

// One look at `now`: a due step advances the rotation ("scenario-tick", then "scenarios"); an
// ended timer clears both schedules ("scenarios") and starts scenario_timer_expired on `runtime`
// without waiting for it. A step due in the same look as the end of the timer is dropped.
void check_scenarios(const AppHandle& app, const asio::any_io_executor& runtime, std::uint64_t now);

// The disconnect core (which also clears a rotation set meanwhile), then "scenario-off" (null).
async::Task<void> scenario_timer_expired(AppHandle app);

// Ticks, then looks, for as long as `clock.tick` says (for ever in production).
void run_scenario_clock(AppHandle app, asio::any_io_executor runtime, ScenarioClock clock = {});

// Starts run_scenario_clock on a thread of its own named "scenarios", which lives as long as
// the process. Ends the process when the thread cannot be started.
void start_scenario_clock(AppHandle app, asio::any_io_executor runtime);

}  // namespace tvx::client
