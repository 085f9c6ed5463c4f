/*
 * Compares the compact text of each record's JSON, which fixes key order and nulls as well as
 * values.
 */
#include "client/status.hpp"

#include <gtest/gtest.h>

namespace tvx::client {
namespace {

TEST(StatusRecords, JsonForms) {
  EXPECT_EQ(json::write_compact(vpn_status_json({})),
            R"({"phase":"disconnected","serverId":null,"serverName":null,"connectedAt":null,"notice":null,"blocked":false})");
  // Positional initialisation follows the field order of VpnStatus; two neighbouring strings
  // swapped in the struct would still compile and show up here.
  VpnStatus up{VpnPhase::connected, "p-192.0.2.1", "Germany", 1700000000, "dropped", true};
  EXPECT_EQ(json::write_compact(vpn_status_json(up)),
            R"({"phase":"connected","serverId":"p-192.0.2.1","serverName":"Germany","connectedAt":1700000000,"notice":"dropped","blocked":true})");
  EXPECT_EQ(phase_name(VpnPhase::connecting), "connecting");
  EXPECT_EQ(phase_name(VpnPhase::disconnecting), "disconnecting");

  EXPECT_EQ(json::write_compact(scenario_state_json({})), R"({"rotation":null,"offAt":null})");
  // A rotation with no countries gives an empty array, not null; a missing rotation is what gives
  // null.
  ScenarioState s{Rotation{15, {}, "random", 900, 0}, 1234};
  EXPECT_EQ(json::write_compact(scenario_state_json(s)),
            R"({"rotation":{"everyMinutes":15,"countries":[],"order":"random","nextAt":900,"step":0},"offAt":1234})");
  EXPECT_EQ(json::write_compact(scenario_tick_json({3, {"de", "nl"}, "in_order"})),
            R"({"step":3,"countries":["de","nl"],"order":"in_order"})");
}

}  // namespace
}  // namespace tvx::client
