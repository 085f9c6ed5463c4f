#pragma once
// Clearing the scenario state and the "scenarios" event that announces every change.
#include <string_view>

#include "client/app_shell.hpp"
#include "client/status.hpp"

namespace tvx::client {

// Sends "scenarios" with the state's JSON form; a failure is dropped.
void emit_scenarios(const AppHandle& app, const ScenarioState& state);

// "timer" (exactly) clears the timer, "rotation" the rotation, any other text both; then sends
// "scenarios" and returns the new state.
ScenarioState stop_scenario(const AppHandle& app, std::string_view which);

}  // namespace tvx::client
