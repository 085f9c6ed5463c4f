// The rule set enforced by nftables, proven with real traffic between namespaces made here:
// "c" holds the rule set, "p" the peers. Three links join them: a local-network one (10.x,
// fd00:x::), an outside one (documentation ranges) and a stand-in tunnel adapter.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/engine_cgroup.hpp"
#include "platform/filter_engine.hpp"
#include "service/firewall.hpp"
#include "support/netns.hpp"

namespace tvx {
namespace {

using service::apply_firewall;
using service::permit_tunnel;
using service::remove_firewall;
using test::Probe;
using test::probe_name;
using test::tcp_probe;
using test::udp_probe;
namespace fs = std::filesystem;

constexpr std::uint16_t kEcho = 7000;

class FirewallNs : public ::testing::Test {
 protected:
  static inline std::unique_ptr<test::NetNs> c, p;
  static inline std::unique_ptr<test::EchoServer> peer_echo, local_echo;
  static inline std::string tun;  // the stand-in tunnel adapter's alias in "c"
  static inline fs::path dir;
  static inline platform::NftEngineOptions options;

  static void SetUpTestSuite() {
    c = std::make_unique<test::NetNs>(test::unique_name("tvxfc"));
    p = std::make_unique<test::NetNs>(test::unique_name("tvxfp"));
    std::string id = std::to_string(::getpid() % 200 + 20);
    test::add_veth(*c, test::unique_name("tvl"), {"10." + id + ".0.1/24", "fd00:" + id + "::1/64"},
                   *p, "lan0", {"10." + id + ".0.2/24", "fd00:" + id + "::2/64"});
    test::add_veth(*c, test::unique_name("tvo"), {"192.0.2.1/24", "2001:db8::1/64"}, *p, "out0",
                   {"192.0.2.2/24", "2001:db8::2/64"});
    tun = test::unique_name("tvt");
    test::add_veth(*c, tun, {"198.51.100.1/24", "2001:db8:1::1/64"}, *p, "tun0",
                   {"198.51.100.2/24", "2001:db8:1::2/64"});
    peer_echo = std::make_unique<test::EchoServer>(*p, std::vector<std::uint16_t>{kEcho, 53, 67, 547});
    local_echo = std::make_unique<test::EchoServer>(*c, std::vector<std::uint16_t>{kEcho, 53});
    dir = fs::temp_directory_path() / test::unique_name("tvxfw");
    fs::create_directories(dir);
    std::ofstream(dir / "openvpn") << "engine";
    std::ofstream(dir / "tunvexor") << "service";
    options.table_prefix = test::unique_name("tvxt");
    options.groups = platform::default_app_group_root();
    options.groups.prefix = test::unique_name("tvx-fwtest");
  }

  static void TearDownTestSuite() {
    peer_echo.reset();
    local_echo.reset();
    for (const char* f : {"openvpn", "tunvexor"})
      if (auto g = platform::app_group_for(dir / f, options.groups)) platform::remove_app_group(*g);
    if (options.groups.cgroup2_mount) ::rmdir((*options.groups.cgroup2_mount / options.groups.prefix).c_str());
    fs::remove_all(dir);
    c.reset();
    p.reset();
  }

  std::string lan4() const { return "10." + std::to_string(::getpid() % 200 + 20) + ".0.2"; }
  std::string lan6() const { return "fd00:" + std::to_string(::getpid() % 200 + 20) + "::2"; }
  std::vector<fs::path> apps() const { return {dir / "openvpn", dir / "tunvexor"}; }

  std::unique_ptr<platform::FilterEngine> engine = platform::make_nft_filter_engine(options);

  // Tables of ours in "c" that packets pass through.
  static std::size_t tables(const std::string& prefix = options.table_prefix) {
    return std::ranges::count_if(test::hooked_tables(c->sh_output("nft list ruleset")),
                                 [&](const std::string& t) { return t.find(prefix) != std::string::npos; });
  }
  static bool listed(const std::string& table) {
    return c->sh_output("nft list tables").find("table inet " + table + "\n") != std::string::npos;
  }

  // A connection made by a process of the group of `program`.
  Probe from_group(const fs::path& program, const std::string& address) {
    auto group = platform::app_group_for(program, options.groups);
    EXPECT_TRUE(group);
    auto entry = platform::open_group_entry(*group);
    EXPECT_TRUE(entry);
    return test::probe_in_child([&] { return platform::enter_in_child(*entry); },
                                [&] { return tcp_probe(address, kEcho); });
  }
};

#define EXPECT_PROBE(expr, want) EXPECT_EQ(probe_name(expr), std::string(probe_name(want))) << #expr
// A dropped datagram fails at once; a dropped TCP handshake only stays unanswered.
bool blocked(Probe p) { return p == Probe::Blocked || p == Probe::TimedOut; }
#define EXPECT_BLOCKED(expr)                                 \
  do {                                                       \
    Probe got_ = (expr);                                     \
    EXPECT_TRUE(blocked(got_)) << #expr << ": " << probe_name(got_); \
  } while (0)

TEST_F(FirewallNs, Ipv6GuardAlone) {
  test::InNetNs in(*c);
  auto fw = apply_firewall(*engine, false, false, apps());
  ASSERT_TRUE(fw) << fw.error();
  EXPECT_BLOCKED(tcp_probe("2001:db8::2", kEcho, 300));
  EXPECT_PROBE(udp_probe("2001:db8::2", kEcho), Probe::Blocked);
  EXPECT_PROBE(tcp_probe(lan6(), kEcho), Probe::Ok);
  EXPECT_PROBE(tcp_probe("::1", kEcho), Probe::Ok);
  EXPECT_PROBE(udp_probe("2001:db8::2", 547, 500, 546), Probe::Ok);  // DHCPv6
  EXPECT_PROBE(tcp_probe("192.0.2.2", kEcho), Probe::Ok);            // IPv4 is not guarded
  EXPECT_PROBE(udp_probe("192.0.2.2", 53), Probe::Ok);
  EXPECT_PROBE(from_group(dir / "openvpn", "2001:db8::2"), Probe::Ok);
  EXPECT_PROBE(from_group(dir / "tunvexor", "2001:db8::2"), Probe::Ok);

  EXPECT_BLOCKED(tcp_probe("2001:db8:1::2", kEcho, 300));
  ASSERT_TRUE(permit_tunnel(*fw, tun));
  EXPECT_PROBE(tcp_probe("2001:db8:1::2", kEcho), Probe::Ok);
  EXPECT_BLOCKED(tcp_probe("2001:db8::2", kEcho, 300));

  // Incoming connections: refused from outside, accepted from the local network.
  {
    test::InNetNs peer(*p);
    EXPECT_PROBE(tcp_probe("2001:db8::1", kEcho, 300), Probe::TimedOut);
    EXPECT_PROBE(tcp_probe("192.0.2.1", kEcho), Probe::Ok);
  }
  remove_firewall(std::move(*fw));
  EXPECT_PROBE(tcp_probe("2001:db8::2", kEcho), Probe::Ok);
}

TEST_F(FirewallNs, KillSwitch) {
  test::InNetNs in(*c);
  auto fw = apply_firewall(*engine, true, false, apps());
  ASSERT_TRUE(fw) << fw.error();
  EXPECT_BLOCKED(tcp_probe("192.0.2.2", kEcho, 300));
  EXPECT_PROBE(udp_probe("192.0.2.2", kEcho), Probe::Blocked);
  EXPECT_BLOCKED(tcp_probe("2001:db8::2", kEcho, 300));
  EXPECT_PROBE(tcp_probe(lan4(), kEcho), Probe::Ok);
  EXPECT_PROBE(tcp_probe("127.0.0.1", kEcho), Probe::Ok);
  EXPECT_PROBE(udp_probe("192.0.2.2", 67, 500, 68), Probe::Ok);  // DHCP
  EXPECT_PROBE(udp_probe("192.0.2.2", 67), Probe::Blocked);     // not from the client port
  EXPECT_PROBE(from_group(dir / "openvpn", "192.0.2.2"), Probe::Ok);
  EXPECT_PROBE(from_group(dir / "tunvexor", "192.0.2.2"), Probe::Ok);
  EXPECT_BLOCKED(from_group(dir / "other", "192.0.2.2"));

  EXPECT_BLOCKED(tcp_probe("198.51.100.2", kEcho, 300));
  ASSERT_TRUE(permit_tunnel(*fw, tun));
  EXPECT_PROBE(tcp_probe("198.51.100.2", kEcho), Probe::Ok);
  EXPECT_PROBE(udp_probe("198.51.100.2", 53), Probe::Ok);
  {
    test::InNetNs peer(*p);
    EXPECT_PROBE(tcp_probe("192.0.2.1", kEcho, 300), Probe::TimedOut);
    EXPECT_PROBE(tcp_probe("10." + std::to_string(::getpid() % 200 + 20) + ".0.1", kEcho), Probe::Ok);
    EXPECT_PROBE(tcp_probe("198.51.100.1", kEcho), Probe::Ok);
  }
}

TEST_F(FirewallNs, AdBlockingKeepsDnsOnLoopbackAndTunnel) {
  test::InNetNs in(*c);
  auto fw = apply_firewall(*engine, false, true, apps());
  ASSERT_TRUE(fw) << fw.error();
  EXPECT_PROBE(udp_probe("192.0.2.2", 53), Probe::Blocked);
  EXPECT_BLOCKED(tcp_probe("192.0.2.2", 53, 300));
  EXPECT_PROBE(udp_probe(lan4(), 53), Probe::Blocked);  // the DNS block outranks the local network
  EXPECT_PROBE(udp_probe("2001:db8::2", 53), Probe::Blocked);
  EXPECT_PROBE(udp_probe("127.0.0.1", 53), Probe::Ok);
  EXPECT_PROBE(tcp_probe("192.0.2.2", kEcho), Probe::Ok);  // the rest of IPv4 passes
  EXPECT_PROBE(udp_probe("198.51.100.2", 53), Probe::Blocked);
  ASSERT_TRUE(permit_tunnel(*fw, tun));
  EXPECT_PROBE(udp_probe("198.51.100.2", 53), Probe::Ok);
  EXPECT_PROBE(tcp_probe("198.51.100.2", 53), Probe::Ok);
}

TEST_F(FirewallNs, ANewSetRejudgesTheFlowsAlreadyOpen) {
  test::InNetNs in(*c);
  // Flows to an outside peer: one from before any rule set, one the guard-only set let through.
  test::TcpFlow untracked("192.0.2.2", kEcho);
  ASSERT_TRUE(untracked.echo());
  auto guard = apply_firewall(*engine, false, false, apps());
  ASSERT_TRUE(guard) << guard.error();
  test::TcpFlow before("192.0.2.2", kEcho);
  ASSERT_TRUE(before.echo());
  test::TcpFlow local(lan4(), kEcho);
  ASSERT_TRUE(local.echo());

  // The kill switch goes on: both outside flows stop at once, the local one goes on.
  auto fw = apply_firewall(*engine, true, false, apps());
  ASSERT_TRUE(fw) << fw.error();
  remove_firewall(std::move(*guard));
  EXPECT_FALSE(before.echo(300));
  EXPECT_FALSE(untracked.echo(300));
  EXPECT_TRUE(local.echo());
  EXPECT_BLOCKED(tcp_probe("192.0.2.2", kEcho, 300));

  // A flow through the tunnel goes on across a replacement, while both sets stand and after.
  ASSERT_TRUE(permit_tunnel(*fw, tun));
  test::TcpFlow tunnel_flow("198.51.100.2", kEcho);
  ASSERT_TRUE(tunnel_flow.echo());
  auto next = apply_firewall(*engine, true, true, apps());
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(permit_tunnel(*next, tun));
  EXPECT_TRUE(tunnel_flow.echo());
  remove_firewall(std::move(*fw));
  EXPECT_TRUE(tunnel_flow.echo());
  EXPECT_TRUE(local.echo());
}

// A new permit replaces the old: once the engine names another adapter, the first stops passing.
TEST_F(FirewallNs, ANewTunnelPermitReplacesTheOld) {
  test::InNetNs in(*c);
  auto fw = apply_firewall(*engine, true, false, apps());
  ASSERT_TRUE(fw) << fw.error();
  ASSERT_TRUE(permit_tunnel(*fw, tun));
  EXPECT_PROBE(tcp_probe("198.51.100.2", kEcho), Probe::Ok);
  ASSERT_TRUE(permit_tunnel(*fw, "lo"));
  EXPECT_BLOCKED(tcp_probe("198.51.100.2", kEcho, 300));
}

// "block-outside-dns" as a second table of the set: DNS only through the adapter (or from the
// engine), the rest untouched; it follows a new adapter and goes, all in the set's own batches.
TEST_F(FirewallNs, OutsideDnsBlockKeepsDnsInsideTheTunnel) {
  test::InNetNs in(*c);
  auto fw = apply_firewall(*engine, false, false, apps());
  ASSERT_TRUE(fw) << fw.error();
  const service::OutsideDnsRequest outside{{dir / "openvpn"}};
  ASSERT_TRUE(permit_tunnel(*fw, tun, outside));
  EXPECT_EQ(tables(), 2u);
  EXPECT_PROBE(udp_probe("192.0.2.2", 53), Probe::Blocked);
  EXPECT_PROBE(udp_probe(lan4(), 53), Probe::Blocked);
  EXPECT_PROBE(udp_probe("198.51.100.2", 53), Probe::Ok);
  EXPECT_PROBE(tcp_probe("198.51.100.2", 53), Probe::Ok);
  EXPECT_PROBE(udp_probe("127.0.0.1", 53), Probe::Ok);
  EXPECT_PROBE(tcp_probe("192.0.2.2", kEcho), Probe::Ok);  // only DNS is kept inside
  auto engine_group = platform::app_group_for(dir / "openvpn", options.groups);
  ASSERT_TRUE(engine_group);
  auto entry = platform::open_group_entry(*engine_group);
  ASSERT_TRUE(entry);
  EXPECT_PROBE(test::probe_in_child([&] { return platform::enter_in_child(*entry); },
                                    [&] { return udp_probe("192.0.2.2", 53); }),
               Probe::Ok);  // the engine may still look up its server

  // Another adapter: DNS follows it, the old one is outside now.
  ASSERT_TRUE(permit_tunnel(*fw, "lo", outside));
  EXPECT_PROBE(udp_probe("198.51.100.2", 53), Probe::Blocked);
  EXPECT_EQ(tables(), 2u);

  // Not asked for any more: its table goes, DNS is free again.
  ASSERT_TRUE(permit_tunnel(*fw, "lo"));
  EXPECT_EQ(tables(), 1u);
  EXPECT_PROBE(udp_probe("192.0.2.2", 53), Probe::Ok);
  ASSERT_TRUE(permit_tunnel(*fw, tun, outside));
  ASSERT_TRUE(service::drop_outside_dns(*fw));
  EXPECT_EQ(tables(), 1u);
  EXPECT_PROBE(udp_probe("192.0.2.2", 53), Probe::Ok);
  remove_firewall(std::move(*fw));
  EXPECT_EQ(tables(), 0u);
}

TEST_F(FirewallNs, ReplacementKeepsBlockingThroughout) {
  test::InNetNs in(*c);
  auto fw = apply_firewall(*engine, true, false, apps());
  ASSERT_TRUE(fw) << fw.error();
  ASSERT_TRUE(permit_tunnel(*fw, tun));

  std::atomic<bool> stop{false};
  std::atomic<int> leaks{0}, probes{0};
  std::thread prober([&] {
    test::InNetNs inside(*c);
    for (int i = 0; i < 20000 && !stop; ++i) {
      if (!blocked(tcp_probe("192.0.2.2", kEcho, 20))) ++leaks;
      if (udp_probe("2001:db8::2", kEcho, 50) != Probe::Blocked) ++leaks;
      ++probes;
    }
  });
  for (int round = 0; round < 10; ++round) {
    bool ads = round % 2 == 0;
    auto next = apply_firewall(*engine, true, ads, apps());
    ASSERT_TRUE(next) << next.error();
    ASSERT_TRUE(permit_tunnel(*next, tun));
    remove_firewall(std::move(*fw));
    fw = std::move(next);
    EXPECT_PROBE(tcp_probe("198.51.100.2", kEcho), Probe::Ok);
  }
  stop = true;
  prober.join();
  EXPECT_GT(probes.load(), 0);
  EXPECT_EQ(leaks.load(), 0);
  EXPECT_EQ(tables(), 1u);
}

TEST_F(FirewallNs, NothingStaysWhenTheSetIsDroppedOrTheProcessDies) {
  {
    test::InNetNs in(*c);
    auto fw = apply_firewall(*engine, true, true, apps());
    ASSERT_TRUE(fw) << fw.error();
    EXPECT_EQ(tables(), 1u);
    remove_firewall(std::move(*fw));
  }
  EXPECT_EQ(tables(), 0u);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child;
  {
    test::InNetNs in(*c);
    child = ::fork();
    if (child == 0) {
      auto fw = apply_firewall(*engine, true, true, apps());
      (void)!::write(ready[1], fw ? "1" : "0", 1);
      ::pause();
      ::_exit(0);
    }
  }
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  EXPECT_EQ(got, '1');
  EXPECT_EQ(tables(), 1u);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  std::size_t left = 1;
  for (int i = 0; i < 50 && (left = tables()) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(left, 0u);
}

// The kernel takes a transaction whole or not at all. A table of the same name refuses one:
// another session's table is not ours to touch ("Operation not permitted"), one made by hand,
// without an owner, already exists. Nothing of the transaction stays, and the session stays in
// step with the kernel for its next one.
TEST_F(FirewallNs, ATransactionTheKernelRefusesLeavesNothingAndTheSessionGoesOn) {
  using namespace platform;
  test::InNetNs in(*c);
  const Guid owned{{0x74, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  const Guid by_hand{{0x74, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
  const Guid fresh{{0x74, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}};
  auto holder = engine->open_session("holder", true);
  ASSERT_TRUE(holder);
  ASSERT_EQ((*holder)->add_sublayer({owned, "owned", 1}), kFilterOk);
  const std::string hand_table = options.table_prefix + "_74760000000000000000000000000002";
  ASSERT_EQ(c->sh("nft add table inet " + hand_table), 0);
  ASSERT_EQ(tables(), 1u);

  auto session = engine->open_session("other", true);
  ASSERT_TRUE(session);
  auto& s = **session;
  const Filter block_v4{.name = "block", .layer = FilterLayer::AleAuthConnectV4, .sublayer = fresh, .weight = 1,
                        .action = FilterAction::Block};
  for (auto [taken, refusal] : {std::pair{owned, kFilterFailed}, std::pair{by_hand, kFilterAlreadyExists}}) {
    ASSERT_EQ(s.begin_transaction(), kFilterOk);
    ASSERT_EQ(s.add_sublayer({fresh, "fresh", 1}), kFilterOk);
    ASSERT_EQ(s.add_filter(block_v4), kFilterOk);
    ASSERT_EQ(s.add_sublayer({taken, "taken", 1}), kFilterOk);  // only the kernel knows it is taken
    EXPECT_EQ(s.commit_transaction(), refusal) << guid_text(taken);
    EXPECT_EQ(tables(), 1u);
    EXPECT_PROBE(udp_probe("192.0.2.2", kEcho), Probe::Ok);  // the block never came
  }

  std::uint64_t id = 0;
  ASSERT_EQ(s.begin_transaction(), kFilterOk);
  ASSERT_EQ(s.add_sublayer({fresh, "fresh", 1}), kFilterOk);
  ASSERT_EQ(s.add_filter(block_v4, &id), kFilterOk);
  ASSERT_EQ(s.commit_transaction(), kFilterOk);
  EXPECT_EQ(tables(), 2u);
  EXPECT_BLOCKED(udp_probe("192.0.2.2", kEcho));
  ASSERT_EQ(s.delete_filter(id), kFilterOk);  // by the handle the kernel's echo gave
  EXPECT_PROBE(udp_probe("192.0.2.2", kEcho), Probe::Ok);
  c->sh("nft delete table inet " + hand_table);
}

// An ended set leaves one table behind, which keeps connection tracking on for the next set: it
// holds no base chain, so traffic passes as it would without us, and like every table of ours it
// is owned by its socket, so it goes with the process.
TEST_F(FirewallNs, AnEndedSetKeepsOnlyAHooklessConntrackTable) {
  auto own = options;
  own.table_prefix += "k";
  const std::string keep = own.table_prefix + std::string(platform::kConntrackTableSuffix);
  auto nft = platform::make_nft_filter_engine(own);
  test::InNetNs in(*c);
  for (int round = 0; round < 2; ++round) {  // the second end finds it there and keeps one rule
    auto fw = apply_firewall(*nft, true, true, apps());
    ASSERT_TRUE(fw) << fw.error();
    EXPECT_TRUE(test::tcp_probe("192.0.2.2", kEcho, 300) != Probe::Ok);
    remove_firewall(std::move(*fw));
  }
  ASSERT_TRUE(listed(keep));
  const std::string listing = c->sh_output("nft list table inet " + keep);
  EXPECT_NE(listing.find("flags owner"), std::string::npos) << listing;
  const auto rule = listing.find("ct state established");
  EXPECT_NE(rule, std::string::npos) << listing;
  EXPECT_EQ(listing.find("ct state established", rule + 1), std::string::npos) << listing;
  EXPECT_EQ(tables(own.table_prefix), 0u);
  EXPECT_PROBE(tcp_probe("192.0.2.2", kEcho), Probe::Ok);  // the kill switch went with its set
  EXPECT_PROBE(udp_probe("2001:db8::2", kEcho), Probe::Ok);
}

}  // namespace
}  // namespace tvx
