/*
 * Turns command arguments into changes of the shared scenario state and replies the state as JSON.
 * The setters limit their input first, then go through change_scenario, which applies the change
 * under the lock, copies the result and emits the copy after unlocking. The reply is built from
 * that same copy, so the page gets equal content in the event and in the answer. Due times are
 * absolute seconds, which the scenario clock compares with its own time.
 */
#include "client/commands/scenario_commands.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "client/scenario_events.hpp"
#include "client/state.hpp"

namespace tvx::client::commands {
namespace {

constexpr std::size_t kCountryCodeBytes = 2;
constexpr std::uint64_t kSecondsPerMinute = 60;

// Changes the state under its lock and announces the state right after the change.
template <class Change>
ScenarioState change_scenario(const AppHandle& app, Change change) {
  ScenarioState copy;
  {
    auto scenario = registered_state(app).scenario.lock();
    change(*scenario);
    copy = *scenario;
  }
  emit_scenarios(app, copy);
  return copy;
}

}  // namespace

// The length is counted in bytes, not letters: "usa" is dropped, while "é", two bytes in UTF-8, is
// kept. Duplicates stay, and the limit counts kept entries, so dropped ones use up no room.
std::vector<std::string> rotation_countries(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  for (const auto& entry : entries) {
    if (kept.size() == kMaxRotationCountries) break;
    std::string code = text::to_lower_ascii(text::trim(entry));
    if (code.size() == kCountryCodeBytes) kept.push_back(std::move(code));
  }
  return kept;
}

ScenarioState set_rotation(const AppHandle& app, std::uint32_t every_minutes, const std::vector<std::string>& countries,
                           std::string_view order, std::uint64_t now) {
  const std::uint32_t minutes = std::clamp<std::uint32_t>(every_minutes, 1, kMaxScenarioMinutes);
  Rotation rotation{.every_minutes = minutes,
                    .countries = rotation_countries(countries),
                    .order = order == "in_order" ? "in_order" : "random",
                    .next_at = now + minutes * kSecondsPerMinute,
                    .step = 0};
  // Moving out of the captured rotation is allowed because change_scenario calls the change
  // exactly once.
  return change_scenario(app, [&](ScenarioState& s) { s.rotation = std::move(rotation); });
}

ScenarioState set_timer(const AppHandle& app, std::uint32_t minutes, std::uint64_t now) {
  // The clamp comes before the multiplication: 0 gives 60 seconds, and 4294967295 gives 1440 * 60
  // = 86400.
  const std::uint64_t seconds = std::clamp<std::uint32_t>(minutes, 1, kMaxScenarioMinutes) * kSecondsPerMinute;
  return change_scenario(app, [&](ScenarioState& s) { s.off_at = now + seconds; });
}

CommandResult scenario_get(const AppHandle& app, const CommandArgs&) {
  return scenario_state_json(registered_state(app).scenario.copy());
}

CommandResult scenario_rotate(const AppHandle& app, const CommandArgs& args) {
  return scenario_state_json(
      set_rotation(app, args.u32("everyMinutes"), args.texts("countries"), args.text("order"), app_now(app)));
}

CommandResult scenario_timer(const AppHandle& app, const CommandArgs& args) {
  return scenario_state_json(set_timer(app, args.u32("minutes"), app_now(app)));
}

CommandResult scenario_stop(const AppHandle& app, const CommandArgs& args) {
  // Unlike the setters this does not go through change_scenario. "timer" and "rotation" clear one
  // schedule each; other text, such as "Timer" or an empty string, clears both.
  return scenario_state_json(stop_scenario(app, args.text("which")));
}

}  // namespace tvx::client::commands
