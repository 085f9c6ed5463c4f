/*
 * Checks the nmcli output parser on fixed text, then drives the NetworkManager object against a
 * shell script put in nmcli's place. The script replays a prepared active list and logs its
 * arguments, so the test can compare both the answers and the exact command lines.
 */
#include "platform/ras.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace tvx::platform {
namespace {

TEST(RasNetworkManager, ParsesTerseActiveList) {
  auto list = parse_nmcli_active(
      "Tunvexor:0c1f-1:vpn:activated\n"
      "Wired connection 1:aa-bb:802-3-ethernet:activating\n"
      "odd\\:name\\\\x:cc:wireguard:deactivating\n"
      "too:few\n"
      "\n"
      "last:dd:vpn:activated");
  // Of the six lines, "too:few" and the empty one are dropped; the last counts although no newline
  // ends it.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "Tunvexor");
  EXPECT_EQ(list[0].uuid, "0c1f-1");
  EXPECT_EQ(list[1].name, "Wired connection 1");
  EXPECT_EQ(list[1].state, "activating");
  // Without the C++ escaping the input reads odd\:name\\x, which unescapes to odd:name\x.
  EXPECT_EQ(list[2].name, "odd:name\\x");
  EXPECT_EQ(list[2].type, "wireguard");
  EXPECT_EQ(list[3].uuid, "dd");
}

// A stand-in nmcli: answers the active list from a file and records every argument list.
TEST(RasNetworkManager, DrivesNmcliWithArgumentLists) {
  tvx::testing::TempDir dir;
  auto nmcli = dir / "nmcli";
  // The second UUID holds shell syntax and has to come through unchanged as a single argument.
  tvx::testing::write_text(dir / "active", "Tunvexor:u-1:vpn:activated\nTUNVEXOR:u-2;$(touch pwned):vpn:activating\n");
  tvx::testing::write_text(nmcli,
                           "#!/bin/sh\n"
                           "for a in \"$@\"; do printf '%s|' \"$a\" >> '" + (dir / "calls").string() + "'; done\n"
                           "echo >> '" + (dir / "calls").string() + "'\n"
                           "[ \"$1\" = -t ] && cat '" + (dir / "active").string() + "'\n"
                           "exit 0\n");
  std::filesystem::permissions(nmcli, std::filesystem::perms::owner_all);
  auto ras = network_manager_ras(nmcli);
  auto list = ras->enumerate(16);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].handle, "u-2;$(touch pwned)");
  EXPECT_EQ(ras->connect_status("u-1"), RasConnState::connected);
  EXPECT_EQ(ras->connect_status("u-2;$(touch pwned)"), RasConnState::connecting);
  EXPECT_EQ(ras->connect_status("u-3"), std::nullopt);
  // Two VPN connections are active, one more than the capacity.
  EXPECT_FALSE(ras->enumerate(1));
  ras->hang_up("u-2;$(touch pwned)");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  // The script puts '|' after each argument and a newline after each call, so "|\n" in a match
  // shows that no further argument followed.
  const std::string calls = tvx::testing::read_text(dir / "calls");
  EXPECT_NE(calls.find("-t|-f|NAME,UUID,TYPE,STATE|connection|show|--active|\n"), std::string::npos);
  EXPECT_NE(calls.find("connection|down|uuid|u-2;$(touch pwned)|\n"), std::string::npos);

  // A failing nmcli (NetworkManager not running) is a failed enumeration.
  tvx::testing::write_text(nmcli, "#!/bin/sh\nexit 8\n");
  // The same object meets the new script, because each call starts the program again.
  EXPECT_FALSE(ras->enumerate(16));
  EXPECT_FALSE(network_manager_ras(dir / "absent")->enumerate(16));
}

}  // namespace
}  // namespace tvx::platform
