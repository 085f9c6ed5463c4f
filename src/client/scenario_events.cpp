/*
 * Changes the scenario state under its lock and announces the result to the page shell, if there
 * is one.
 */
#include "client/scenario_events.hpp"

#include "client/state.hpp"

namespace tvx::client {

void emit_scenarios(const AppHandle& app, const ScenarioState& state) {
  if (app.shell) (void)app.shell->emit("scenarios", scenario_state_json(state));
}

ScenarioState stop_scenario(const AppHandle& app, std::string_view which) {
  ScenarioState copy;
  {
    auto scenario = registered_state(app).scenario.lock();
    if (which == "timer") {
      scenario->off_at.reset();
    } else if (which == "rotation") {
      scenario->rotation.reset();
    } else {
      *scenario = ScenarioState{};
    }
    // The copy is taken under the lock and sent after its release, so the event and the returned
    // value agree and the shell is never called with the lock held.
    copy = *scenario;
  }
  emit_scenarios(app, copy);
  return copy;
}

}  // namespace tvx::client
