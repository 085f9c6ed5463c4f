/*
 * Builds rule sets against a model of the platform's filter engine and compares the filters,
 * sublayers and call log the model holds afterwards with what the choices should give. The sets
 * stand in local variables while the model belongs to the fixture, so each set is gone before the
 * model it points to. Failures are injected by call number, which ties several tests to the exact
 * order of platform calls in a build or a permit. The last test needs no fixture, since it checks
 * pure functions.
 */
#include "service/firewall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/filter_engine_model.hpp"

namespace tvx::service {
namespace {

using platform::FilterAction;
using platform::FilterLayer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace fs = std::filesystem;

struct FirewallModel : ::testing::Test {
  // Has to be declared before the two program paths, which are initialised from it. The process id
  // keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("tvx-fw-" + std::to_string(::getpid()));
  fs::path engine = dir / "openvpn";
  fs::path self = dir / "tunvexor";
  platform::FilterEngineModel model;

  // Both programs must exist on disk, because a path whose file information can't be read gets no
  // filter. The adapters have different ids, so the id in a filter's condition tells which adapter
  // it lets through.
  void SetUp() override {
    fs::create_directories(dir);
    std::ofstream(engine) << "x";
    std::ofstream(self) << "x";
    model.add_interface("tun0", 7);
    model.add_interface("tun1", 9);
  }
  void TearDown() override { fs::remove_all(dir); }

  // `n` must be 0 to 2: 0 gives no program, 1 the engine alone, 2 the engine and then the running
  // executable.
  std::vector<fs::path> paths(int n) {
    std::vector<fs::path> all{engine, self};
    return {all.begin(), all.begin() + n};
  }

  // The display names of the live filters on one layer, in the order added.
  std::vector<std::string> names_on(FilterLayer layer) {
    // Selects by layer only, not by sublayer or session, so the result is the list of one set only
    // while a single set without an outside-DNS block is live.
    std::vector<std::string> out;
    for (const auto& f : model.live_filters())
      if (f.layer == layer) out.push_back(f.name);
    return out;
  }
};

// The expected names on a layer that gets the whole list, in the order added. Both programs share
// one filter name, so it repeats per program: with the DNS block and two programs the list has 1 +
// 1 + 2 + 3 = 7 entries, the 7 that other tests count with.
std::vector<std::string> full_list(bool ads, int apps) {
  std::vector<std::string> v{std::string(kFilterLoopback)};
  if (ads) v.emplace_back(kFilterDns);
  for (int i = 0; i < apps; ++i) v.emplace_back(kFilterEngine);
  v.insert(v.end(), {std::string(kFilterLocalNetwork), std::string(kFilterDhcp), std::string(kFilterBlock)});
  return v;
}

TEST_F(FirewallModel, FilterPlanForEveryChoiceAndAppCount) {
  for (bool ks : {false, true})
    for (bool ads : {false, true})
      for (int apps : {0, 1, 2}) {
        SCOPED_TRACE(::testing::Message() << "kill_switch=" << ks << " block_ads=" << ads << " apps=" << apps);
        auto fw = apply_firewall(model, ks, ads, paths(apps));
        ASSERT_TRUE(fw) << fw.error();
        EXPECT_EQ(fw->kill_switch, ks);
        EXPECT_EQ(fw->block_ads, ads);
        EXPECT_FALSE(fw->tunnel_alias);
        // The IPv6 layers carry the whole list for every choice, even with both switches off; that
        // is the IPv6 guard.
        EXPECT_EQ(names_on(FilterLayer::AleAuthConnectV6), full_list(ads, apps));
        EXPECT_EQ(names_on(FilterLayer::AleAuthRecvAcceptV6), full_list(ads, apps));
        // IPv4 depends on the choice: the kill switch fills both layers, the DNS block alone needs
        // just two filters on outgoing connections, and with neither switch IPv4 stays untouched.
        std::vector<std::string> v4_connect, v4_accept;
        if (ks) v4_connect = v4_accept = full_list(ads, apps);
        else if (ads) v4_connect = {std::string(kFilterLoopback), std::string(kFilterDns)};
        EXPECT_EQ(names_on(FilterLayer::AleAuthConnectV4), v4_connect);
        EXPECT_EQ(names_on(FilterLayer::AleAuthRecvAcceptV4), v4_accept);
        // The set is moved in and ends with the call, so the next combination starts with no live
        // filters.
        remove_firewall(std::move(*fw));
        EXPECT_TRUE(model.live_filters().empty());
      }
}

TEST_F(FirewallModel, FiltersCarryTheirWeightsActionsAndConditions) {
  // Both switches and two programs give the longest list, so every kind of filter except the
  // tunnel permit appears.
  auto fw = apply_firewall(model, true, true, paths(2));
  ASSERT_TRUE(fw) << fw.error();
  auto sessions = model.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].name, "Tunvexor");
  EXPECT_TRUE(sessions[0].dynamic);
  ASSERT_EQ(sessions[0].sublayers.size(), 1u);
  EXPECT_EQ(sessions[0].sublayers[0].name, "Tunvexor");
  EXPECT_EQ(sessions[0].sublayers[0].weight, 0xffff);

  std::vector<platform::Filter> v4;
  for (const auto& f : model.live_filters()) {
    EXPECT_EQ(f.sublayer, fw->sublayer);
    if (f.layer == FilterLayer::AleAuthConnectV4) v4.push_back(f);
  }
  ASSERT_EQ(v4.size(), 7u);
  using C = platform::FilterCondition;
  using F = platform::ConditionField;
  using M = platform::MatchType;
  // `i` is the position in the order added, and conditions are compared in order too, so
  // reordering either in the build fails here.
  auto expect = [&](std::size_t i, FilterAction a, int w, std::vector<C> conds) {
    EXPECT_EQ(v4[i].action, a) << v4[i].name;
    EXPECT_EQ(v4[i].weight, w) << v4[i].name;
    EXPECT_EQ(v4[i].conditions, conds) << v4[i].name;
  };
  expect(0, FilterAction::Permit, 14, {{F::Flags, M::FlagsAllSet, std::uint32_t{1}}});
  expect(1, FilterAction::Block, 13, {{F::IpRemotePort, M::Equal, std::uint16_t{53}}});
  expect(2, FilterAction::Permit, 12, {{F::AleAppId, M::Equal, platform::AppId{"app:" + engine.string()}}});
  expect(3, FilterAction::Permit, 12, {{F::AleAppId, M::Equal, platform::AppId{"app:" + self.string()}}});
  std::vector<C> local;
  for (auto [a, m] : {std::pair{0x0a000000u, 0xff000000u}, {0xac100000u, 0xfff00000u},
                      {0xc0a80000u, 0xffff0000u}, {0xa9fe0000u, 0xffff0000u},
                      {0xe0000000u, 0xf0000000u}, {0xffffffffu, 0xffffffffu}})
    local.push_back({F::IpRemoteAddress, M::Equal, platform::V4AddrMask{a, m}});
  // Conditions on the same field are alternatives, so one filter covers all six ranges.
  expect(4, FilterAction::Permit, 12, local);
  // These conditions are on different fields and must all hold: UDP from client port 68 to server
  // port 67.
  expect(5, FilterAction::Permit, 12,
         {{F::IpProtocol, M::Equal, std::uint8_t{17}}, {F::IpLocalPort, M::Equal, std::uint16_t{68}},
          {F::IpRemotePort, M::Equal, std::uint16_t{67}}});
  // With no conditions it matches everything, and weight 0 lets every other filter decide first.
  expect(6, FilterAction::Block, 0, {});

  // IPv6 flavours of the local ranges and DHCPv6 ports.
  for (const auto& f : model.live_filters()) {
    if (f.layer != FilterLayer::AleAuthRecvAcceptV6) continue;
    if (f.name == kFilterLocalNetwork) {
      // The positions are fixed: link-local fe80::/10 first, a /8 second, and a range starting
      // with 0xfc third.
      ASSERT_EQ(f.conditions.size(), 3u);
      auto fe80 = std::get<platform::V6AddrMask>(f.conditions[0].value);
      EXPECT_EQ(fe80.addr[0], 0xfe);
      EXPECT_EQ(fe80.addr[1], 0x80);
      EXPECT_EQ(fe80.prefix_length, 10);
      EXPECT_EQ(std::get<platform::V6AddrMask>(f.conditions[1].value).prefix_length, 8);
      EXPECT_EQ(std::get<platform::V6AddrMask>(f.conditions[2].value).addr[0], 0xfc);
    }
    if (f.name == kFilterDhcp) {
      // Local port, then remote port, in the same places as in the IPv4 filter; a DHCPv6 client
      // listens on 546 and the server on 547.
      EXPECT_EQ(std::get<std::uint16_t>(f.conditions[1].value), 546);
      EXPECT_EQ(std::get<std::uint16_t>(f.conditions[2].value), 547);
    }
  }
}

TEST_F(FirewallModel, MissingProgramsAreLeftOut) {
  // A missing program doesn't fail the build; it only loses its filter, leaving one on the layer
  // for the program that exists.
  auto fw = apply_firewall(model, true, false, std::vector<fs::path>{dir / "absent", self});
  ASSERT_TRUE(fw) << fw.error();
  auto v6 = names_on(FilterLayer::AleAuthConnectV6);
  EXPECT_EQ(std::ranges::count(v6, std::string(kFilterEngine)), 1);
}

// The call sequence of a full build: open, app ids, begin, sublayer, filters, commit.
TEST_F(FirewallModel, FailureAtAnyCallLeavesNothing) {
  // Counts the calls of a successful build. The set is still alive when the log is read, so
  // nothing its destruction does is counted.
  auto count_calls = [&] {
    platform::FilterEngineModel probe;
    auto fw = apply_firewall(probe, true, true, paths(2));
    return probe.calls().size();
  };
  std::size_t total = count_calls();
  ASSERT_EQ(total, 1 + 2 + 1 + 1 + 4 * 7 + 1);
  // Call numbers start at 1 and a fresh model is used each time. Of the 34 calls, 1 opens the
  // session, 2 and 3 read the app ids, 4 begins, 5 adds the sublayer, 6 to 33 add filters and 34
  // commits.
  for (std::size_t n = 1; n <= total; ++n) {
    platform::FilterEngineModel m;
    m.fail_call(n, 5);
    auto fw = apply_firewall(m, true, true, paths(2));
    ASSERT_FALSE(fw) << "call " << n;
    EXPECT_TRUE(m.live_filters().empty()) << "call " << n;
    for (const auto& s : m.sessions()) EXPECT_FALSE(s.open) << "call " << n;
    // The failing call is logged too, so entry `n - 1` names it.
    std::string failed = m.calls()[n - 1];
    std::string expected_name = failed == "open_session"            ? "FwpmEngineOpen0"
                                : failed == "app_id_from_file_name" ? "FwpmGetAppIdFromFileName0"
                                : failed == "begin_transaction"     ? "FwpmTransactionBegin0"
                                : failed == "add_sublayer"          ? "FwpmSubLayerAdd0"
                                : failed == "commit_transaction"    ? "FwpmTransactionCommit0"
                                                                    : "";
    // A filter's error starts with its display name instead of a platform function name, so only
    // the common prefix and the code are compared.
    if (failed == "add_filter") {
      EXPECT_THAT(fw.error(), ::testing::StartsWith("Tunvexor: ")) << fw.error();
      EXPECT_THAT(fw.error(), ::testing::EndsWith(" failed: 0x00000005"));
    } else {
      EXPECT_EQ(fw.error(), expected_name + " failed: 0x00000005");
    }
    // Aborted once a transaction had begun and a step inside it failed, never after a commit.
    bool aborted = std::ranges::count(m.calls(), std::string("abort_transaction")) == 1;
    // A failed begin has no transaction to abort, and a failed commit isn't followed by an abort
    // either. Counting exactly one also catches a second abort.
    EXPECT_EQ(aborted, failed == "add_sublayer" || failed == "add_filter") << failed;
  }
}

TEST_F(FirewallModel, ThirdFilterOfSecondLayerFailing) {
  // open, 2 app ids, begin, sublayer, 7 filters of layer 1, then the 3rd filter of layer 2.
  model.fail_call(1 + 2 + 1 + 1 + 7 + 3, 0x80320009);
  auto fw = apply_firewall(model, true, true, paths(2));
  ASSERT_FALSE(fw);
  // The third filter of a full layer is the first program's, after loopback and DNS. The message
  // names the filter but not its layer.
  EXPECT_EQ(fw.error(), "Tunvexor: VPN engine failed: 0x80320009");
  EXPECT_TRUE(model.live_filters().empty());
}

TEST_F(FirewallModel, PermitTunnelOncePerAliasAndANewOneReplacesIt) {
  // The DNS block without the kill switch gives three layers, two for IPv6 and one for outgoing
  // IPv4, hence three tunnel filters.
  auto fw = apply_firewall(model, false, true, paths(1));
  ASSERT_TRUE(fw);
  auto tunnel_filters = [&] {
    std::vector<platform::Filter> out;
    for (const auto& f : model.live_filters())
      if (f.name == kFilterTunnel) out.push_back(f);
    return out;
  };
  ASSERT_TRUE(permit_tunnel(*fw, "tun0"));
  // Repeating the alias must leave three filters, not six.
  ASSERT_TRUE(permit_tunnel(*fw, "tun0"));
  auto first = tunnel_filters();
  ASSERT_EQ(first.size(), 3u);  // one per layer of the set
  for (const auto& f : first) {
    EXPECT_EQ(f.action, FilterAction::Permit);
    // Above the DNS block's 13, so lookups through the tunnel adapter pass.
    EXPECT_EQ(f.weight, 15);
    EXPECT_EQ(f.conditions, (std::vector<platform::FilterCondition>{
                                {platform::ConditionField::IpLocalInterface, platform::MatchType::Equal,
                                 std::uint64_t{7}}}));
  }
  // A new permit replaces the old one: only the adapter named last passes.
  ASSERT_TRUE(permit_tunnel(*fw, "tun1"));
  EXPECT_EQ(fw->tunnel_alias, "tun1");
  ASSERT_EQ(tunnel_filters().size(), 3u);
  for (const auto& f : tunnel_filters())
    EXPECT_EQ(std::get<std::uint64_t>(f.conditions.at(0).value), 9u) << "the tun0 permit stayed";

  auto unknown = permit_tunnel(*fw, "nope0");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "ConvertInterfaceAliasToLuid failed: 0x00000057");
  EXPECT_EQ(fw->tunnel_alias, "tun1");
  EXPECT_EQ(tunnel_filters().size(), 3u);

  // A failing filter inside the permit keeps the set's earlier filters and alias.
  model.add_interface("tun2", 11);
  // The count starts at this request, not at the model's first call. The transaction has already
  // added one filter when the second fails, so the rollback has something to undo.
  model.fail_call(4, 6);  // luid, begin, filter 1, filter 2
  auto failed = permit_tunnel(*fw, "tun2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Tunvexor: VPN tunnel failed: 0x00000006");
  EXPECT_EQ(fw->tunnel_alias, "tun1");
  EXPECT_EQ(tunnel_filters().size(), 3u);
}

// "block-outside-dns" lives in the set's own session as a second sublayer: DNS only through the
// adapter, to loopback or from the engine. It comes, follows a new adapter and goes in one
// transaction with the permit each time, and a failure anywhere leaves the set as it was.
TEST_F(FirewallModel, OutsideDnsBlockFollowsThePermitInOneTransaction) {
  // With both switches off the set has only IPv6 layers, yet the outside-DNS block must still
  // cover IPv4 as well.
  auto fw = apply_firewall(model, false, false, paths(2));
  ASSERT_TRUE(fw);
  const std::size_t set_alone = model.live_filters().size();
  // Only the engine may look up names past the block, so each layer of it has one program filter
  // although the set itself was built with two.
  const OutsideDnsRequest outside{{engine}};
  auto in_block = [&] {
    std::vector<platform::Filter> out;
    for (const auto& f : model.live_filters())
      if (fw->outside_dns && f.sublayer == fw->outside_dns->sublayer) out.push_back(f);
    return out;
  };
  auto transactions = [&] { return std::ranges::count(model.calls(), std::string("begin_transaction")); };
  auto luids = [&](const std::vector<platform::Filter>& filters) {
    std::vector<std::uint64_t> out;
    for (const auto& f : filters)
      if (f.name == kFilterTunnel) out.push_back(std::get<std::uint64_t>(f.conditions.at(0).value));
    return out;
  };

  auto before = transactions();
  ASSERT_TRUE(permit_tunnel(*fw, "tun0", outside));
  EXPECT_EQ(transactions(), before + 1);
  ASSERT_TRUE(fw->outside_dns);
  EXPECT_NE(fw->outside_dns->sublayer, fw->sublayer);
  ASSERT_EQ(model.sessions().size(), 1u);
  EXPECT_EQ(model.sessions()[0].sublayers.size(), 2u);
  std::vector<std::string> names;
  for (const auto& f : in_block()) names.push_back(f.name);
  // The two adapter permits come first, one per connect layer, followed by loopback, engine and
  // DNS for each layer: 2 + 2 * 3 = 8 filters.
  EXPECT_THAT(names, ElementsAre(kFilterTunnel, kFilterTunnel, kFilterLoopback, kFilterEngine, kFilterDns,
                                 kFilterLoopback, kFilterEngine, kFilterDns));
  for (const auto& f : in_block()) {
    EXPECT_TRUE(f.layer == FilterLayer::AleAuthConnectV4 || f.layer == FilterLayer::AleAuthConnectV6);
    EXPECT_EQ(f.action, f.name == kFilterDns ? FilterAction::Block : FilterAction::Permit) << f.name;
  }
  EXPECT_THAT(luids(in_block()), ElementsAre(7u, 7u));

  // Asked again: nothing to do. A new adapter: both permits move in one transaction.
  before = transactions();
  ASSERT_TRUE(permit_tunnel(*fw, "tun0", outside));
  EXPECT_EQ(transactions(), before);
  ASSERT_TRUE(permit_tunnel(*fw, "tun1", outside));
  EXPECT_EQ(transactions(), before + 1);
  EXPECT_THAT(luids(in_block()), ElementsAre(9u, 9u));
  EXPECT_EQ(in_block().size(), 8u);

  // A failure at any call of the next move leaves permit and block as they were.
  model.add_interface("tun2", 11);
  // Fails the first call of the move, then the second, and so on, until `n` lies past its last
  // call and the move succeeds. A failed attempt leaves the set on tun1, so each round tries the
  // whole move again.
  for (std::size_t n = 1;; ++n) {
    auto calls = model.calls().size();
    model.fail_call(n, 5);
    auto moved = permit_tunnel(*fw, "tun2", outside);
    // Clears the pending failure; after the successful round it was never used and would hit a
    // later call.
    model.fail_call(0, 0);
    if (moved) {
      ASSERT_GT(n, 3u);  // every call of the move was given its failure once
      break;
    }
    EXPECT_EQ(fw->tunnel_alias, "tun1") << "call " << n << ": " << model.calls()[calls + n - 1];
    EXPECT_THAT(luids(in_block()), ElementsAre(9u, 9u)) << "call " << n;
    // Ends the loop if the move never succeeds.
    ASSERT_LT(n, 50u);
  }
  EXPECT_THAT(luids(in_block()), ElementsAre(11u, 11u));

  // Not asked for any more: it goes, the permit stays.
  ASSERT_TRUE(permit_tunnel(*fw, "tun2"));
  EXPECT_FALSE(fw->outside_dns);
  EXPECT_EQ(model.sessions()[0].sublayers.size(), 1u);
  EXPECT_EQ(model.live_filters().size(), set_alone + fw->tunnel_filters.size());
  // The reverse case: the permit already holds, but the block is missing and must be added before
  // it can be dropped on its own.
  ASSERT_TRUE(permit_tunnel(*fw, "tun2", outside));
  ASSERT_TRUE(drop_outside_dns(*fw));
  EXPECT_FALSE(fw->outside_dns);
  EXPECT_EQ(model.sessions()[0].sublayers.size(), 1u);
}

// A set built with a permit and the block has both from its first commit.
TEST_F(FirewallModel, ReplacementCarriesTheOutsideDnsBlock) {
  auto fw = apply_firewall(model, true, false, paths(1), tunnel_permit_for(model, "tun0").value(),
                           OutsideDnsRequest{{engine}});
  ASSERT_TRUE(fw) << fw.error();
  ASSERT_TRUE(fw->outside_dns);
  // One per connect layer, whatever layers the set itself has.
  EXPECT_EQ(fw->outside_dns->tunnel_filters.size(), 2u);
  EXPECT_EQ(std::ranges::count(model.calls(), std::string("commit_transaction")), 1);
  EXPECT_EQ(model.sessions()[0].sublayers.size(), 2u);
  // Without a permit there is no adapter to keep DNS inside: no block.
  auto bare = apply_firewall(model, true, false, paths(1), std::nullopt, OutsideDnsRequest{{engine}});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->outside_dns);
}

TEST_F(FirewallModel, ReplacementBuildsWhileTheOldSetIsOpen) {
  auto old_set = apply_firewall(model, false, false, paths(2));
  ASSERT_TRUE(old_set);
  auto new_set = apply_firewall(model, true, true, paths(2));
  ASSERT_TRUE(new_set) << new_set.error();
  // Both sets are live here, so the second could not have been built under the first one's key.
  EXPECT_NE(old_set->sublayer, new_set->sublayer);
  remove_firewall(std::move(*old_set));
  // Only the new set's four full layers remain; dropping the old one took nothing from it.
  EXPECT_EQ(model.live_filters().size(), 4u * 7u);
  // The platform admits one sublayer per key: the same key twice is refused.
  auto s = model.open_session("x", true);
  // The key is refused even from another session, so a key of its own per session would not be
  // enough.
  EXPECT_EQ((*s)->add_sublayer({new_set->sublayer, "x", 1}), platform::kFilterAlreadyExists);
}

TEST(FirewallText, WfpErrorAndKeys) {
  EXPECT_EQ(wfp_error(0, "X"), std::nullopt);
  EXPECT_EQ(wfp_error(5, "FwpmEngineOpen0"), "FwpmEngineOpen0 failed: 0x00000005");
  // The digits come out in lower case, and codes with the top bit set print as unsigned.
  EXPECT_EQ(wfp_error(0x8032000Du, "Y"), "Y failed: 0x8032000d");
  EXPECT_EQ(wfp_error(0xFFFFFFFFu, "Z"), "Z failed: 0xffffffff");
  EXPECT_EQ(platform::guid_text(sublayer_key_for(0)), "{6A0F3C52-91D4-4E7B-8B2E-4F1C9D7A2E61}");
  // The serial's low byte meets the key's last byte: 0x61 XOR 1 is 0x60.
  EXPECT_EQ(platform::guid_text(sublayer_key_for(1)), "{6A0F3C52-91D4-4E7B-8B2E-4F1C9D7A2E60}");
  EXPECT_EQ(firewall_layers(false, false).size(), 2u);
  // The last flag is false because this layer gets only the loopback and DNS filters.
  EXPECT_EQ(firewall_layers(false, true).back(),
            (FirewallLayer{FilterLayer::AleAuthConnectV4, false, false}));
  // With the kill switch on, the DNS block adds a filter to each layer but no layer.
  EXPECT_EQ(firewall_layers(true, false), firewall_layers(true, true));
}

}  // namespace
}  // namespace tvx::service
