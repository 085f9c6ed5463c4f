#pragma once
// The tunnel's status and the user's scenarios as the front-end receives them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tvx::client {

enum class VpnPhase : std::uint8_t { disconnected = 0, connecting = 1, connected = 2, disconnecting = 3 };

std::string_view phase_name(VpnPhase p);

struct VpnStatus {
  VpnPhase phase = VpnPhase::disconnected;
  std::optional<std::string> server_id;
  std::optional<std::string> server_name;
  std::optional<std::uint64_t> connected_at;
  std::optional<std::string> notice;  // "dropped" or "plan_ended"
  bool blocked = false;

  bool operator==(const VpnStatus&) const = default;
};

struct Rotation {
  std::uint32_t every_minutes = 1;
  std::vector<std::string> countries;
  std::string order;  // "in_order" or "random"
  std::uint64_t next_at = 0;
  std::uint32_t step = 0;

  bool operator==(const Rotation&) const = default;
};

struct ScenarioState {
  std::optional<Rotation> rotation;
  std::optional<std::uint64_t> off_at;

  bool operator==(const ScenarioState&) const = default;
};

struct ScenarioTick {
  std::uint32_t step = 0;
  std::vector<std::string> countries;
  std::string order;
};

// Every key always present, absent values as null, in field order:
// "phase", "serverId", "serverName", "connectedAt", "notice", "blocked".
json::OrderedJson vpn_status_json(const VpnStatus& s);
// "rotation" (null or "everyMinutes", "countries", "order", "nextAt", "step"), "offAt".
json::OrderedJson scenario_state_json(const ScenarioState& s);
// "step", "countries", "order".
json::OrderedJson scenario_tick_json(const ScenarioTick& t);

}  // namespace tvx::client
