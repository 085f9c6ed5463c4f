#include "service/tunnel.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <tuple>

#include "platform/filter_engine_model.hpp"

namespace tvx::service {
namespace {

namespace fs = std::filesystem;
namespace ev = tunnel_event;
using enum TunnelState;

// What the platform enforces of a filter; keys and ids differ from one set to the next.
using FilterSeen = std::tuple<std::string, platform::FilterLayer, std::uint8_t, platform::FilterAction,
                              std::vector<platform::FilterCondition>>;

std::vector<FilterSeen> seen(const platform::FilterEngineModel& model) {
  std::vector<FilterSeen> out;
  for (const auto& f : model.live_filters()) out.emplace_back(f.name, f.layer, f.weight, f.action, f.conditions);
  return out;
}

struct TunnelFixture : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("tvx-tunnel-" + std::to_string(::getpid()));
  std::vector<fs::path> apps{dir / "openvpn", dir / "tunvexor"};
  platform::FilterEngineModel model;
  Tunnel tunnel;
  std::vector<std::string> log;

  void SetUp() override {
    fs::create_directories(dir);
    for (const auto& p : apps) std::ofstream(p) << "x";
    model.add_interface("tun0", 7);
    tunnel.platform = &model;
    tunnel.app_paths = [this] { return apps; };
    tunnel.log = [this](std::string_view l) { log.emplace_back(l); };
  }
  void TearDown() override { fs::remove_all(dir); }

  // The rule set built the way each step did it on its own: the set, then the permit.
  std::vector<FilterSeen> built_alone(TunnelChoices c, std::optional<std::string> alias) {
    platform::FilterEngineModel ref;
    ref.add_interface("tun0", 7);
    auto set = apply_firewall(ref, c.kill_switch, c.block_ads, apps);
    EXPECT_TRUE(set) << set.error();
    if (alias) {
      EXPECT_TRUE(permit_tunnel(*set, *alias));
    }
    return seen(ref);
  }
};

// Every state with every choice, reached through the reports that lead there, against the rule set
// the firewall builds for those choices.
TEST_F(TunnelFixture, PolicyOfEveryStateAndChoice) {
  struct Path {
    std::vector<TunnelEvent> events;
    bool adapter;  // the tunnel adapter was opened on the way
  };
  const std::pair<TunnelState, Path> paths[] = {
      {None, {{}, false}},
      {Connecting, {{}, false}},
      {Connecting, {{ev::AdapterOpened{"tun0"}}, true}},
      {Connected, {{ev::AdapterOpened{"tun0"}, ev::Up{}}, true}},
      {Connecting, {{ev::AdapterOpened{"tun0"}, ev::Up{}, ev::Restarting{}}, true}},
      {Dropped, {{ev::AdapterOpened{"tun0"}, ev::Up{}, ev::OutputEnded{true}}, true}},
      {None, {{ev::AdapterOpened{"tun0"}, ev::OutputEnded{false}}, true}},
      {None, {{ev::AdapterOpened{"tun0"}, ev::Up{}, ev::Disconnect{}}, true}},
  };
  for (bool ks : {false, true})
    for (bool ads : {false, true})
      for (const auto& [want, path] : paths) {
        SCOPED_TRACE(testing::Message() << "kill switch " << ks << ", ads " << ads << ", state " << int(want));
        platform::FilterEngineModel m;
        m.add_interface("tun0", 7);
        Tunnel t{.platform = &m, .app_paths = tunnel.app_paths, .log = tunnel.log};
        TunnelChoices choices{ks, ads};
        if (want != None || !path.events.empty()) report(t, ev::Connect{choices});
        for (const auto& e : path.events) report(t, e);
        auto state = want == Dropped && !ks ? None : want;  // without the kill switch nothing holds a drop
        EXPECT_EQ(t.state, state);
        auto policy = tunnel_policy(state, choices);
        ASSERT_EQ(t.rule_set.has_value(), policy.has_value());
        if (policy) {
          EXPECT_EQ(seen(m), built_alone(*policy, path.adapter ? std::optional("tun0") : std::nullopt));
          EXPECT_EQ(t.rule_set->kill_switch, ks);
          EXPECT_EQ(t.rule_set->block_ads, ads);
        } else {
          EXPECT_TRUE(m.live_filters().empty());
        }
        auto sessions = m.sessions();
        EXPECT_EQ(std::ranges::count_if(sessions, [](const auto& s) { return s.open; }), policy ? 1 : 0);
        EXPECT_TRUE(log.empty()) << log.front();
      }
}

// A change of choices replaces the set: the new one, tunnel permit included, is one transaction
// made while the old one is still in force.
TEST_F(TunnelFixture, ReplacementCarriesThePermitInOneTransaction) {
  report(tunnel, ev::Connect{{false, true}});
  report(tunnel, ev::AdapterOpened{"tun0"});
  report(tunnel, ev::Up{});
  auto calls_before = model.calls().size();
  report(tunnel, ev::Protect{true});
  auto calls = model.calls();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(calls_before));
  EXPECT_EQ(std::ranges::count(calls, "begin_transaction"), 1);
  EXPECT_EQ(std::ranges::count(calls, "commit_transaction"), 1);
  EXPECT_EQ(seen(model), built_alone({true, true}, "tun0"));
  EXPECT_EQ(tunnel.rule_set->tunnel_alias, "tun0");
  EXPECT_EQ(tunnel.state, Connected);
  auto sessions = model.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_FALSE(sessions[0].open);

  // The same choices again keep the set as it is.
  report(tunnel, ev::Protect{true});
  report(tunnel, ev::Connect{{true, true}});
  EXPECT_EQ(model.sessions().size(), 2u);
  EXPECT_TRUE(log.empty());
}

TEST_F(TunnelFixture, FailuresKeepWhatIsInForce) {
  report(tunnel, ev::Connect{{false, false}});
  report(tunnel, ev::AdapterOpened{"tun0"});
  auto before = seen(model);

  // A build failing at any step, the permit's filters and the commit included, leaves the old
  // set alone: after the adapter's look-up come the session, two programs, the transaction, the
  // sublayer, 24 filters, 4 permits and the commit.
  for (std::size_t nth : {2, 5, 6, 20, 31, 34, 35}) {
    model.fail_call(nth, 5);
    report(tunnel, ev::Protect{true});
    EXPECT_EQ(seen(model), before) << nth;
    EXPECT_FALSE(tunnel.rule_set->kill_switch);
    EXPECT_EQ(tunnel.rule_set->tunnel_alias, "tun0");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with("firewall: ")) << log[0];
    log.clear();
  }
  report(tunnel, ev::Protect{true});
  EXPECT_EQ(seen(model), built_alone({true, false}, "tun0"));

  // The adapter unknown by the time of the rebuild: the new set stands without its permit; a
  // protect says so, a connect (whose engine restarts anyway) does not.
  model.fail_call(1, 0x57);
  report(tunnel, ev::Connect{{true, true}});
  EXPECT_TRUE(tunnel.rule_set->block_ads);
  EXPECT_FALSE(tunnel.rule_set->tunnel_alias);
  EXPECT_TRUE(log.empty());
  report(tunnel, ev::AdapterOpened{"tun0"});
  model.fail_call(1, 0x57);
  report(tunnel, ev::Protect{false});
  EXPECT_FALSE(tunnel.rule_set->kill_switch);
  EXPECT_FALSE(tunnel.rule_set->tunnel_alias);
  EXPECT_EQ(seen(model), built_alone({false, true}, std::nullopt));
  EXPECT_EQ(log, std::vector<std::string>{"firewall: ConvertInterfaceAliasToLuid failed: 0x00000057"});
}

TEST_F(TunnelFixture, AdapterPermits) {
  report(tunnel, ev::AdapterOpened{"tun0"});  // no set: nothing is kept
  EXPECT_FALSE(tunnel.rule_set);
  report(tunnel, ev::Connect{{true, false}});
  report(tunnel, ev::AdapterOpened{"tun0"});
  auto first = seen(model);
  report(tunnel, ev::AdapterOpened{"tun0"});
  EXPECT_EQ(seen(model), first);

  // Reopened under the same name with a new interface: the new one, and only it, passes.
  model.add_interface("tun0", 8);
  report(tunnel, ev::AdapterOpened{"tun0", true});
  platform::FilterEngineModel ref;
  ref.add_interface("tun0", 8);
  auto set = apply_firewall(ref, true, false, apps);
  ASSERT_TRUE(set && permit_tunnel(*set, "tun0"));
  EXPECT_EQ(seen(model), seen(ref));

  // An unknown adapter is logged and the earlier permit stays.
  report(tunnel, ev::AdapterOpened{"tun9", true});
  EXPECT_EQ(tunnel.rule_set->tunnel_alias, "tun0");
  EXPECT_EQ(seen(model), seen(ref));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "firewall: ConvertInterfaceAliasToLuid failed: 0x00000057");
}

// The run's "block-outside-dns" lives in the rule set while the run's adapter is let through: it
// comes with the permit, follows a reopened adapter and a replaced set, and goes with the run.
TEST_F(TunnelFixture, OutsideDnsBlockLivesWithTheRunThatAskedForIt) {
  tunnel.engine_paths = [this] { return std::vector{apps[0]}; };
  auto blocked = [&] { return tunnel.rule_set && tunnel.rule_set->outside_dns.has_value(); };
  auto sublayers = [&] {
    std::size_t n = 0;
    for (const auto& s : model.sessions()) n += s.open ? s.sublayers.size() : 0;
    return n;
  };

  report(tunnel, ev::Connect{{true, false}});
  report(tunnel, ev::RunStarted{true});
  EXPECT_FALSE(blocked());  // no adapter yet: DNS is not cut while connecting
  auto transactions = std::ranges::count(model.calls(), "begin_transaction");
  report(tunnel, ev::AdapterOpened{"tun0"});
  EXPECT_EQ(std::ranges::count(model.calls(), "begin_transaction"), transactions + 1);
  ASSERT_TRUE(blocked());
  EXPECT_EQ(sublayers(), 2u);

  model.add_interface("tun0", 8);
  report(tunnel, ev::AdapterOpened{"tun0", true});
  ASSERT_TRUE(blocked());
  for (const auto& f : model.live_filters()) {
    if (f.name == kFilterTunnel) {
      EXPECT_EQ(std::get<std::uint64_t>(f.conditions.at(0).value), 8u);
    }
  }

  report(tunnel, ev::Up{});
  report(tunnel, ev::Protect{false});  // a new set carries the block
  EXPECT_TRUE(blocked());
  EXPECT_EQ(sublayers(), 2u);
  report(tunnel, ev::Protect{true});

  // The tunnel drops with the kill switch on: the set holds the traffic, the block goes.
  report(tunnel, ev::OutputEnded{true});
  EXPECT_EQ(tunnel.state, Dropped);
  EXPECT_FALSE(blocked());
  EXPECT_EQ(sublayers(), 1u);

  // A run without it (the DNS proxy serves it) never gets one; a run that ends takes its own.
  report(tunnel, ev::RunEnded{});
  report(tunnel, ev::Connect{{true, false}});
  report(tunnel, ev::RunStarted{false});
  report(tunnel, ev::AdapterOpened{"tun0"});
  EXPECT_FALSE(blocked());
  report(tunnel, ev::RunEnded{});
  report(tunnel, ev::Connect{{true, false}});
  report(tunnel, ev::RunStarted{true});
  report(tunnel, ev::AdapterOpened{"tun0"});
  EXPECT_TRUE(blocked());
  report(tunnel, ev::RunEnded{});
  EXPECT_FALSE(blocked());
  EXPECT_EQ(sublayers(), 1u);
  EXPECT_TRUE(log.empty()) << log.front();

  // Without an engine to spare the service leaves outside DNS alone.
  tunnel.engine_paths = nullptr;
  report(tunnel, ev::RunStarted{true});
  report(tunnel, ev::AdapterOpened{"tun0", true});
  EXPECT_FALSE(blocked());
}

// A refused connect keeps the set it put in place; with none in place a protect then builds
// nothing, unless a tunnel had been up.
TEST_F(TunnelFixture, RefusedConnectAndProtectWithoutASet) {
  report(tunnel, ev::Connect{{true, false}});
  report(tunnel, ev::NotStarted{false});
  EXPECT_EQ(tunnel.state, Connecting);
  EXPECT_TRUE(tunnel.rule_set);

  for (bool was_up : {false, true}) {
    report(tunnel, ev::Disconnect{});
    model.fail_call(1, 5);  // the connect's set cannot be built
    report(tunnel, ev::Connect{{true, false}});
    EXPECT_FALSE(tunnel.rule_set);
    report(tunnel, ev::NotStarted{was_up});
    report(tunnel, ev::Protect{false});
    EXPECT_EQ(tunnel.rule_set.has_value(), was_up);
    if (was_up) {
      EXPECT_FALSE(tunnel.rule_set->block_ads);
    }
  }
  EXPECT_EQ(std::ranges::count_if(log, [](const auto& l) { return l.starts_with("firewall: "); }), 2);
}

}  // namespace
}  // namespace tvx::service
