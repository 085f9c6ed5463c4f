/*
 * Checks the connection helpers mostly against RasModel, whose own clock lets waits of seconds be
 * compared exactly, and once against the NetworkManager backend with a scripted nmcli. The
 * connection tests fix which names count as own, what happens at the enumeration limit and how
 * long a hang-up may take. The last two tests cover the address rules and the lookups, with the
 * real resolver used only for local names.
 */
#include "client/ras.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "base/testing.hpp"

namespace tvx::client {
namespace {

using namespace std::chrono_literals;
using platform::RasConnState;
using platform::RasModel;

TEST(OwnConnections, NameMatchIgnoresAsciiCaseOnly) {
  RasModel ras;
  const char* names[] = {"Tunvexor", "TUNVEXOR", "tunvexor", "Tunvexorr", "Tunvexo", "Тunvexor" /* Cyrillic Т */,
                         "Tunvexor ", "Tunvexor\0x"};
  int i = 0;
  // The last name is given its length, 8 + 1 + 1 = 10 bytes, because strlen would stop at the NUL
  // and make it a plain "Tunvexor". The handles h0 to h7 follow the order of the array.
  for (const char* n : names) ras.add({"h" + std::to_string(i++), std::string(n, n == names[7] ? 10 : std::strlen(n))});
  EXPECT_EQ(list_own_connections(ras), (std::vector<std::string>{"h0", "h1", "h2", "h7"}));
}

// A machine with Docker bridges and many veths: NetworkManager lists them all, and only its VPN
// connections stand for Remote Access ones. A scripted nmcli on a real process path.
TEST(OwnConnections, TwentyForeignConnectionsStillLetTheOwnBeHungUp) {
  tvx::testing::TempDir dir;
  const auto active = dir / "active";
  const auto downs = dir / "downs";
  // Each line is name, id, type and state. The list has 22 lines, more than RAS_ENUM_CAPACITY, but
  // just two are of type vpn, so the enumeration succeeds only if the other 20 are left out before
  // counting.
  std::string listing = "Tunvexor:own-1:vpn:activated\nWork VPN:work-1:vpn:activated\n";
  for (int i = 0; i < 10; ++i) listing += "veth" + std::to_string(i) + ":veth-" + std::to_string(i) + ":ethernet:activated\n";
  for (int i = 0; i < 9; ++i) listing += "br-" + std::to_string(i) + ":br-" + std::to_string(i) + ":bridge:activated\n";
  listing += "lo:lo-1:loopback:activated\n";
  tvx::testing::write_text(active, listing);
  const auto nmcli = dir / "nmcli";
  // The script keeps its state in two files. With -t first it prints the listing; with "down"
  // second it removes the line holding the id in the fourth argument and adds that id to downs.
  // Other calls do nothing and succeed.
  tvx::testing::write_text(nmcli, "#!/bin/sh\n"
                                  "[ \"$1\" = -t ] && exec cat '" + active.string() + "'\n"
                                  "if [ \"$2\" = down ]; then\n"
                                  "  grep -v \":$4:\" '" + active.string() + "' > '" + active.string() + ".new'\n"
                                  "  mv '" + active.string() + ".new' '" + active.string() + "'\n"
                                  "  echo \"$4\" >> '" + downs.string() + "'\n"
                                  "fi\n"
                                  "exit 0\n");
  // The file must be executable for the backend to start it as a process.
  std::filesystem::permissions(nmcli, std::filesystem::perms::owner_all);
  auto ras = platform::network_manager_ras(nmcli);

  EXPECT_EQ(list_own_connections(*ras), std::vector<platform::RasHandle>{"own-1"});
  EXPECT_TRUE(any_own_connection_up(*ras));
  hang_up_all(*ras);
  EXPECT_EQ(tvx::testing::read_text(downs), "own-1\n") << "the own connection alone, and once";
  EXPECT_FALSE(any_own_connection_up(*ras));
}

TEST(OwnConnections, NoneAndMoreThanSixteen) {
  RasModel none;
  EXPECT_TRUE(list_own_connections(none).empty());
  hang_up_all(none);
  EXPECT_FALSE(any_own_connection_up(none));
  // With nothing to hang up there is no wait at all, not even the first 100 ms.
  EXPECT_EQ(none.elapsed(), 0s);

  RasModel crowded;
  // One more than the limit of 16. The enumeration then fails as a whole instead of giving the
  // first 16, so no connection is hung up although all 17 are own.
  for (int i = 0; i < 17; ++i) crowded.add({"h" + std::to_string(i), "Tunvexor"});
  EXPECT_TRUE(list_own_connections(crowded).empty());
  hang_up_all(crowded);
  EXPECT_TRUE(crowded.hang_ups().empty());
  EXPECT_FALSE(any_own_connection_up(crowded));

  RasModel failing;
  failing.add({"h", "Tunvexor"});
  failing.fail_enumeration = true;
  EXPECT_TRUE(list_own_connections(failing).empty());
}

TEST(OwnConnections, AnyUpNeedsTheConnectedState) {
  RasModel ras;
  // A connection still dialing is not up, yet hang_up_all must end it too, since it goes by name
  // and not by state.
  ras.add({"dial", "Tunvexor", RasConnState::connecting});
  ras.add({"other", "Office", RasConnState::connected});
  EXPECT_FALSE(any_own_connection_up(ras));
  hang_up_all(ras);
  EXPECT_EQ(ras.hang_ups(), (std::vector<std::string>{"dial"}));
  ras.add({"up", "tunvexor", RasConnState::connected});
  EXPECT_TRUE(any_own_connection_up(ras));
}

TEST(OwnConnections, HangUpWaitsWithinItsTwoBounds) {
  struct Case {
    // How long the status keeps answering and the entry stays listed; nullopt means it never goes.
    // In the second row the status is asked at 100, 150, 200, 250 and 300 ms, fails at 300, and
    // the list is already clear. In the fourth the status wait ends at 100 ms + 8 s and one
    // listing then finds the entry gone.
    std::optional<std::chrono::milliseconds> status_gone, listed_until;
    std::chrono::milliseconds elapsed;
  } cases[] = {
      {0ms, 0ms, 100ms},                   // gone at once: the first wait only
      {300ms, 300ms, 300ms},               // status fails after 300 ms, list already clear
      {300ms, 2000ms, 2000ms},             // then the list polled every 100 ms
      {std::nullopt, 0ms, 8100ms},         // status keeps answering: 8 s after the first 100 ms
      {std::nullopt, std::nullopt, 10100ms},  // never goes: 10 s from the same start
  };
  for (const auto& c : cases) {
    RasModel ras;
    ras.add({"h", "Tunvexor", RasConnState::connected, c.status_gone, c.listed_until});
    hang_up_connection(ras, "h");
    EXPECT_EQ(ras.elapsed(), c.elapsed);
    EXPECT_EQ(ras.hang_ups().size(), 1u);
  }
}

TEST(OwnConnections, StalledSystemCallsStayWithinTheWholeBound) {
  // Each call hangs for as long as the system's own limit of a call lets it, or a little.
  for (auto stall : {50ms, 3000ms, 9000ms, 10000ms, 25000ms}) {
    RasModel ras;
    ras.add({"h", "Tunvexor", RasConnState::connected, std::nullopt, std::nullopt});
    // Makes each call cost time, so the hang-up call alone can use up the whole bound. With 25 s
    // the call has to be cut at the deadline of 10.1 s.
    ras.call_takes = stall;
    hang_up_connection(ras, "h");
    // The bound is 10.1 s, with 100 ms of slack. The lower limit holds because the connection
    // never goes, so the wait must not end early.
    EXPECT_LE(ras.elapsed(), 10200ms) << stall.count();
    EXPECT_GE(ras.elapsed(), 10000ms) << stall.count();
    EXPECT_EQ(ras.hang_ups().size(), 1u);
  }
}

TEST(ServerAddress, Rules) {
  const std::string max(253, 'a');
  // Both sides of the length limit, a hyphen refused only at the front, and characters outside the
  // set, including a trailing newline and a non-ASCII letter.
  const std::pair<std::string, bool> cases[] = {
      {"", false},           {max, true},          {max + "a", false},   {"-host", false},
      {"host-", true},       {"a..b", true},       {"192.0.2.1", true},  {"2001:db8::1", true},
      {"vpn-1.example.net", true}, {"a b", false}, {"a_b", false},       {"é.example", false},
      {"host/x", false},     {"x\n", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_server_address(text), valid) << text;
}

TEST(ResolveHosts, GoesOnPastFailures) {
  // The system resolver, without leaving the machine: a name that cannot resolve, /etc/hosts, a literal.
  EXPECT_FALSE(resolve_host(""));
  EXPECT_TRUE(resolve_host("localhost"));
  EXPECT_TRUE(resolve_host("127.0.0.1"));

  std::vector<std::string> asked;
  const auto recording = [&](const std::string& name) {
    asked.push_back(name);
    return name == "localhost";
  };
  resolve_hosts({}, recording);
  EXPECT_TRUE(asked.empty());
  // Empty and repeated names are passed on as they are, and the false results before "localhost"
  // do not end the loop.
  resolve_hosts({"", "no.such.name", "localhost", ""}, recording);
  EXPECT_EQ(asked, (std::vector<std::string>{"", "no.such.name", "localhost", ""}));
}

}  // namespace
}  // namespace tvx::client
