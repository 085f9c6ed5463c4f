// The tunnel's DNS on the system's resolver through the service's engine paths, with a scripted
// engine: what is applied (proxy, pushed servers, nothing), the rule set's outside-DNS block, and
// the undo on every way a run ends. Both backends: a resolv.conf of the test's own, and the resolver's
// recording stand-in on a private bus.
#include "service/tunnel_dns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <thread>

#include "base/async.hpp"
#include "base/files.hpp"
#include "base/testing.hpp"
#include "platform/filter_engine_model.hpp"
#include "platform/resolved_standin_testing.hpp"
#include "service/engine.hpp"
#include "service/engine_setup_testing.hpp"

namespace tvx::service {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kPrevious = "nameserver 192.0.2.53\nsearch site.test\n";
// The engine's lines as the Linux engine prints them, the adapter being `lo` (a real interface,
// so that the resolver's backend can name it).
const std::string kPush =
    "echo \"PUSH: Received control message: 'PUSH_REPLY,route-gateway 10.8.0.1,dhcp-option DNS 10.8.0.1,"
    "dhcp-option DNS fd00::1,ifconfig 10.8.0.2 255.255.255.0'\"\n";
const std::string kUp = "echo 'TUN/TAP device lo opened'\necho 'Initialization Sequence Completed'\n";

struct TunnelDnsFixture : ::testing::TestWithParam<bool> {
  testing::TempDir dir;
  testing::PrivateBus bus{dir.path()};
  std::optional<testing::ResolvedStandIn> resolved;
  platform::FilterEngineModel model;
  async::Runtime rt{2};
  std::unique_ptr<ServiceContext> ctx;
  fs::path resolv_conf = dir / "resolv.conf";
  fs::path script = dir / "openvpn";
  const std::string lo = std::to_string(::if_nametoindex("lo"));

  bool with_resolved() const { return GetParam(); }

  void SetUp() override {
    if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
    if (with_resolved()) {
      resolved.emplace(bus.address());
      ASSERT_TRUE(resolved->ready());
    }
    testing::write_text(resolv_conf, kPrevious);
    fs::create_directories(dir / "work");
    model.add_interface("lo", 1);
    EngineSetup s = scripted_engine_setup(model, script, dir / "work");
    s.log = [](std::string_view) {};
    s.system_dns = platform::DnsPlace{
        .bus_address = bus.address(), .resolv_conf = resolv_conf, .resolved_record = dir / "link"};
    ctx = std::make_unique<ServiceContext>(rt.executor(), std::move(s));
  }
  void TearDown() override {
    if (ctx) rt.block_on(handle_disconnect(*ctx));
    ctx.reset();
  }

  void write_engine(const std::string& body) {
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  void connect(bool block_ads) {
    rt.block_on(start_engine(*ctx, protocol::Connect{"remote 192.0.2.1 1194\n", "u", "p", false, block_ads}));
  }
  std::string file() const { return files::read_file(resolv_conf).value_or("<none>"); }
  std::vector<std::string> calls() { return resolved ? resolved->calls() : std::vector<std::string>{}; }
  // Every call the backend has seen, or the file's nameserver lines.
  std::string applied() {
    if (with_resolved()) {
      auto c = calls();
      return c.size() < 3 ? "" : c.front();  // all three calls made
    }
    auto text = file();
    return text.starts_with("# Tunvexor") ? text.substr(text.find('\n') + 1) : "";
  }
  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 300; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // Whether the run's DNS is back to what it was (the link revert, on a loaded machine, comes
  // after the block is dropped, and the state can say "failed" while an apply the adapter set off
  // is still taken back).
  bool undone() {
    if (file() != kPrevious || fs::exists(platform::resolv_conf_backup(resolv_conf)) || outside_blocked()) return false;
    if (!with_resolved()) return true;
    auto c = calls();
    return !c.empty() && c.back() == "RevertLink " + lo;
  }
  // Back to what it was: the very file, or the link reverted.
  void expect_undone() {
    (void)wait_for([&] { return undone(); });
    EXPECT_EQ(file(), kPrevious);
    EXPECT_FALSE(fs::exists(platform::resolv_conf_backup(resolv_conf)));
    if (with_resolved()) {
      auto c = calls();
      ASSERT_FALSE(c.empty());
      EXPECT_EQ(c.back(), "RevertLink " + lo);
    }
    EXPECT_FALSE(outside_blocked());
  }
  // The rule set keeps DNS inside the adapter ("block-outside-dns").
  bool outside_blocked() {
    auto t = ctx->tunnel->lock();
    return t->rule_set && t->rule_set->outside_dns.has_value();
  }
  std::size_t open_sessions() const {
    std::size_t n = 0;
    for (const auto& s : model.sessions()) n += s.open;
    return n;
  }
};

TEST_P(TunnelDnsFixture, PushedServersWhileUpThenUndoneWhenTheEngineEndsByItself) {
  write_engine(kPush + kUp + "sleep 0.5");
  connect(false);
  ASSERT_TRUE(wait_for([&] { return !applied().empty(); }));
  if (with_resolved()) {
    EXPECT_THAT(calls(), ElementsAre("SetLinkDNS " + lo + " [2 10.8.0.1, 10 fd00::1]", "SetLinkDomains " + lo + " [. true]",
                                     "SetLinkDefaultRoute " + lo + " true"));
    EXPECT_EQ(file(), kPrevious);
  } else {
    EXPECT_EQ(applied(), "nameserver 10.8.0.1\nnameserver fd00::1\n");
  }
  // "block-outside-dns": a sublayer of the rule set's own session, DNS only through `lo`'s tunnel.
  ASSERT_TRUE(outside_blocked());
  EXPECT_EQ(open_sessions(), 1u);
  ASSERT_TRUE(wait_for([&] { return build_status_reply(*ctx).state == "disconnected"; }));
  expect_undone();
  EXPECT_EQ(open_sessions(), 0u);
}

TEST_P(TunnelDnsFixture, TheProxyWithAdBlockingUndoneByADisconnect) {
  write_engine(kPush + kUp + "while :; do sleep 0.05; done");
  connect(true);
  ASSERT_TRUE(wait_for([&] { return !applied().empty(); }));
  EXPECT_THAT(applied(), HasSubstr(with_resolved() ? "[2 127.0.0.1]" : "nameserver 127.0.0.1\n"));
  EXPECT_FALSE(outside_blocked());  // the ad-blocking rule set blocks DNS itself
  rt.block_on(handle_disconnect(*ctx));  // also what the service's stop does
  expect_undone();
}

TEST_P(TunnelDnsFixture, NothingPushedLeavesTheSystemsSettings) {
  write_engine(kUp + "while :; do sleep 0.05; done");
  connect(false);
  ASSERT_TRUE(wait_for([&] { return build_status_reply(*ctx).state == "connected"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(file(), kPrevious);
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_TRUE(outside_blocked());  // DNS still kept inside the tunnel
}

TEST_P(TunnelDnsFixture, ANewConnectUndoesTheOldRunFirstAndAFailedStartAppliesNothing) {
  write_engine(kPush + kUp + "while :; do sleep 0.05; done");
  connect(false);
  ASSERT_TRUE(wait_for([&] { return !applied().empty(); }));
  write_engine("echo 'Cannot open TUN/TAP dev /dev/net/tun: No such device'; exit 1");
  if (resolved) resolved->clear();
  connect(false);
  ASSERT_TRUE(wait_for([&] { return build_status_reply(*ctx).state == "failed"; }));
  expect_undone();
  if (resolved) {
    EXPECT_THAT(calls(), ElementsAre("RevertLink " + lo));
  }
}

TEST_P(TunnelDnsFixture, ARunThatFailsAfterItsPushAndItsAdapterUndoesTheDnsItsAdapterSetOff) {
  // The resolver is being set from the adapter's line on; the engine dies before the tunnel is up.
  write_engine(kPush + "echo 'TUN/TAP device lo opened'\necho 'Exiting due to fatal error'\nexit 1");
  connect(false);
  ASSERT_TRUE(wait_for([&] { return build_status_reply(*ctx).state == "failed"; }));
  expect_undone();
  if (resolved) {
    auto c = calls();
    ASSERT_EQ(c.size(), 4u);  // the three calls of the apply, then its revert
    EXPECT_THAT(c.front(), HasSubstr("SetLinkDNS " + lo));
  }
}

TEST_P(TunnelDnsFixture, AStartAfterACrashUndoesWhatTheEarlierServiceLeft) {
  write_engine(kPush + kUp + "while :; do sleep 0.05; done");
  connect(false);
  ASSERT_TRUE(wait_for([&] { return !applied().empty(); }));
  // The service dies here: nothing of the run is undone. A new service starts.
  TunnelDns next{.place = ctx->setup.system_dns};
  if (resolved) resolved->clear();
  recover_tunnel_dns(next);
  EXPECT_EQ(file(), kPrevious);
  if (resolved) {
    EXPECT_THAT(calls(), ElementsAre("RevertLink " + lo));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, TunnelDnsFixture, ::testing::Values(false, true),
                         [](const auto& backend) { return backend.param ? "Resolved" : "ResolvConf"; });

}  // namespace
}  // namespace tvx::service
