/*
 * Drives the rotation and the timer from one thread that sleeps, reads the time and compares it
 * with the due times in the shared scenario state. Each look changes that state under its lock,
 * then emits from a copy once the lock is released. The disconnect at the end of the timer is
 * spawned on the runtime, so the clock thread does not wait for it.
 */
#include "client/commands/scenario_clock.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include "client/scenario_events.hpp"
#include "client/state.hpp"
#include "client/vpn_status.hpp"

namespace tvx::client {
namespace {

constexpr std::uint64_t kSecondsPerMinute = 60;

bool sleep_one_second() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return true;
}

}  // namespace

void check_scenarios(const AppHandle& app, const asio::any_io_executor& runtime, std::uint64_t now) {
  std::optional<ScenarioTick> tick;
  bool timer_ended = false;
  ScenarioState copy;
  {
    auto scenario = registered_state(app).scenario.lock();
    if (auto& r = scenario->rotation; r && now >= r->next_at) {
      ++r->step;
      // From now, not from the old due time: steps missed while asleep are not caught up.
      r->next_at = now + r->every_minutes * kSecondsPerMinute;
      tick = ScenarioTick{.step = r->step, .countries = r->countries, .order = r->order};
    }
    if (scenario->off_at && now >= *scenario->off_at) {
      *scenario = ScenarioState{};
      // This check must come after the rotation's: with both due at 1060, the step has already
      // been taken and is discarded here, so no tick goes out.
      tick.reset();
      timer_ended = true;
    }
    copy = *scenario;
  }
  if (tick) {
    if (app.shell) (void)app.shell->emit("scenario-tick", scenario_tick_json(*tick));
    emit_scenarios(app, copy);
  }
  if (timer_ended) {
    emit_scenarios(app, copy);
    asio::co_spawn(runtime, scenario_timer_expired(app), asio::detached);
  }
}

async::Task<void> scenario_timer_expired(AppHandle app) {
  (void)co_await perform_disconnect(app);
  // The disconnect's returned result is ignored, so the event follows whatever it was.
  if (app.shell) (void)app.shell->emit("scenario-off", json::OrderedJson(nullptr));
}

void run_scenario_clock(AppHandle app, asio::any_io_executor runtime, ScenarioClock clock) {
  // Only an empty function is filled in, so a caller can replace the time and the pace separately.
  if (!clock.now) clock.now = [app] { return app_now(app); };
  if (!clock.tick) clock.tick = sleep_one_second;
  while (clock.tick()) check_scenarios(app, runtime, clock.now());
}

void start_scenario_clock(AppHandle app, asio::any_io_executor runtime) {
  try {
    std::thread clock([app = std::move(app), runtime = std::move(runtime)]() mutable {
      run_scenario_clock(std::move(app), std::move(runtime));
    });
    (void)pthread_setname_np(clock.native_handle(), "scenarios");
    // A std::thread destroyed while still joinable ends the process, hence the detach. It comes
    // after the naming because the native handle is no longer usable afterwards.
    clock.detach();
  } catch (const std::system_error&) {
    std::fputs("scenario clock\n", stderr);
    std::abort();
  }
}

}  // namespace tvx::client
