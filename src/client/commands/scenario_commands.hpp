#pragma once
// The four scenario commands. They work on memory alone and answer at once on the main thread;
// values out of range are clamped or replaced, never refused.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/app_shell.hpp"
#include "client/commands/command_table.hpp"
#include "client/status.hpp"

namespace tvx::client::commands {

inline constexpr std::uint32_t kMaxScenarioMinutes = 1440;
inline constexpr std::size_t kMaxRotationCountries = 150;

// The four inline bodies; each replies the scenario state after its change.
CommandResult scenario_get(const AppHandle& app, const CommandArgs& args);
CommandResult scenario_rotate(const AppHandle& app, const CommandArgs& args);
CommandResult scenario_timer(const AppHandle& app, const CommandArgs& args);
CommandResult scenario_stop(const AppHandle& app, const CommandArgs& args);

// A new rotation in place of any other (the timer stays): minutes clamped to 1..1440, the
// country entries trimmed, ASCII-lower-cased and kept when two bytes long (at most 150), the
// order "in_order" exactly or else "random"; the first step falls due a full interval from now.
ScenarioState set_rotation(const AppHandle& app, std::uint32_t every_minutes, const std::vector<std::string>& countries,
                           std::string_view order, std::uint64_t now);

// The timer in place of any other (the rotation stays): 0 minutes count as 1, at most 1440.
ScenarioState set_timer(const AppHandle& app, std::uint32_t minutes, std::uint64_t now);

// The entries a rotation keeps, in order.
std::vector<std::string> rotation_countries(const std::vector<std::string>& entries);

}  // namespace tvx::client::commands
