// The page's VPN commands through the dispatcher, against the real service with the real engine
// and servers made from the build's development authority, in namespaces of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "client/commands/commands_testing.hpp"
#include "client/vpn_template.hpp"
#include "support/tunnel_fixture.hpp"

namespace tvx {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using client::testing::status_phases;
using Json = json::OrderedJson;

// A host on the server's link where nobody answers: an attempt to it stays "connecting".
constexpr const char* kSilentHost = "198.18.77.9";

// Every test has two ways to look at the same service: h.call goes through the application's
// commands, while status() and request() speak to the service directly. Comparing them shows
// whether the application reports what really happened.
class VpnCommandsEndToEnd : public test::TunnelFixture {
 protected:
  void SetUp() override {
    if (std::string(TVX_VPN_DEV_DIR).empty()) GTEST_SKIP() << "built with a real VPN authority: no test server can be made";
    // Set before the base SetUp runs, since that is where the servers are brought up.
    product_authority = TVX_VPN_DEV_DIR;
    test::TunnelFixture::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before service is used.
    if (IsSkipped() || HasFatalFailure()) return;
    h.sign_in_premium();
    h.pipe.path = service->socket_path();
    // The harness clock and the premium end are both taken from the real time, which leaves an
    // hour of premium for the test.
    h.now = unix_now();
    h.state->config.lock()->premium_until = unix_now() + 3600;
    h.state->servers.lock()->servers = {client::testing::test_server(test::SERVER_IP),
                                        client::testing::test_server(kSilentHost, "Silent")};
  }
  Json connect_args(const char* host = test::SERVER_IP) { return Json{{"serverId", std::string("p-") + host}}; }

  // After a disconnect: no engine and no rule set in the client's namespace.
  void expect_nothing_left() {
    // Looks once and does not wait, so call it only where the teardown must already be complete.
    // Where it may still be running, poll with wait_until instead.
    EXPECT_THAT(client_processes(), IsEmpty());
    EXPECT_THAT(client_tables(), IsEmpty());
  }
  // The condition is tested before the clock, so it runs at least once even with a zero limit. A
  // slow condition can overrun the limit, as the time is only checked between calls.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // A file that cannot be opened gives an empty string. A check that some text is absent would
  // then pass, so pair it with one for text that must be there.
  std::string engine_config() const {
    std::ifstream in(service_work_dir() / "conn.ovpn");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  client::testing::CommandHarness h;
};

TEST_F(VpnCommandsEndToEnd, ConnectAndDisconnectDriveTheRealService) {
  auto reply = h.call("connect", connect_args());
  ASSERT_TRUE(reply) << json::write_compact(reply.error()) << service->log();
  EXPECT_EQ((*reply)["phase"], "connected");
  EXPECT_EQ((*reply)["serverName"], "Germany");
  EXPECT_THAT(status_phases(h.shell), ElementsAre("connecting", "connected"));
  // The page learns the result from the reply and from the event, so the last event must equal the
  // reply in every field.
  EXPECT_EQ(h.shell.payloads("vpn-status").back(), *reply);
  EXPECT_EQ(status()["state"], "connected");
  EXPECT_EQ(probe_server(test::TUNNEL_SERVER_IP), test::Probe::Ok);
  // The template reached the engine with the server's address in both connection blocks.
  const std::string config = engine_config();
  EXPECT_THAT(config, HasSubstr(std::string("remote ") + test::SERVER_IP + " 80 udp"));
  EXPECT_THAT(config, HasSubstr(std::string("remote ") + test::SERVER_IP + " 80 tcp-client"));
  EXPECT_THAT(config, ::testing::Not(HasSubstr("{HOST}")));

  // Forgets the connect's events, so the phases below are those of the disconnect alone.
  h.shell.clear();
  auto down = h.call("disconnect");
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)["phase"], "disconnected");
  EXPECT_THAT(status_phases(h.shell), ElementsAre("disconnecting", "disconnected"));
  EXPECT_EQ(status()["state"], "disconnected");
  expect_nothing_left();
}

// Only the UDP server is stopped; tcp_server keeps running. The connect can therefore succeed only
// through the template's second connection block, "80 tcp-client".
TEST_F(VpnCommandsEndToEnd, TheTemplateFallsBackToTcp) {
  server.reset();  // nobody on UDP port 80 any more
  auto reply = h.call("connect", connect_args());
  ASSERT_TRUE(reply) << json::write_compact(reply.error()) << service->log();
  EXPECT_EQ(status()["state"], "connected");
  EXPECT_TRUE(h.call("disconnect"));
}

TEST_F(VpnCommandsEndToEnd, CancelWhileConnectingLeavesNoTunnel) {
  auto connecting = h.start("connect", connect_args(kSilentHost));
  // Waits for the service itself to report the attempt, so that the disconnect interrupts a
  // running one and not a command that has yet to reach the service.
  ASSERT_TRUE(wait_until([&] { return status()["state"] == "connecting"; }));
  auto disconnect = h.call("disconnect");
  ASSERT_TRUE(disconnect);
  // The disconnect replies while the attempt is still unwinding, hence "connecting". The end is
  // reported by the connect command, which fails with "cancelled", and the page never sees a
  // "disconnecting" phase.
  EXPECT_EQ((*disconnect)["phase"], "connecting");
  EXPECT_EQ(connecting.text(), R"(fail {"code":"cancelled","message":"Connection cancelled"})");
  EXPECT_THAT(status_phases(h.shell), ElementsAre("connecting", "disconnected"));
  EXPECT_TRUE(wait_until([&] { return client_processes().empty() && client_tables().empty(); }));
  EXPECT_EQ(status()["state"], "disconnected");
}

// Waits for the first event only, not for the service, so the quit may arrive before the service
// has begun the attempt. An engine started late would be left behind, which is why the check comes
// after a pause: polling for emptiness could succeed before that engine appeared.
TEST_F(VpnCommandsEndToEnd, QuitWhileConnectingLeavesNoEngineAndNoRuleSet) {
  auto connecting = h.start("connect", connect_args(kSilentHost));
  ASSERT_TRUE(h.wait_events(1));
  EXPECT_EQ(h.start("quit_app").text(), "ok null");
  EXPECT_EQ(h.shell.exit_code(), 0);
  (void)connecting.get();
  // The application would be gone now: whatever the service runs stays running.
  std::this_thread::sleep_for(500ms);
  expect_nothing_left();
  EXPECT_EQ(status()["state"], "disconnected");
}

TEST_F(VpnCommandsEndToEnd, AServerThatDiesIsReportedDroppedOnceWithTheKillSwitchHolding) {
  ASSERT_TRUE(h.call("connect", connect_args()));
  h.shell.clear();
  server.reset();
  // The TCP server has to go as well, or the engine could reconnect through the second block and
  // nothing would be dropped.
  tcp_server.reset();
  // The engine gives up on the silent server ("ping-exit"); the kill switch then holds.
  std::optional<Json> dropped;
  ASSERT_TRUE(wait_until(
      [&] {
        // The drop is looked for by asking again and again, and the first reply that carries the
        // notice is kept for the comparisons below.
        auto s = h.call("get_status");
        if (s && (*s)["notice"] == "dropped") dropped = *s;
        return dropped.has_value();
      },
      30s));
  EXPECT_EQ(json::write_compact(*dropped),
            R"({"phase":"disconnected","serverId":null,"serverName":null,"connectedAt":null,"notice":"dropped","blocked":true})");
  // Reading the notice does not use it up: a further get_status gives the same reply. Yet all
  // these calls together sent a single event.
  EXPECT_EQ(h.call("get_status"), *dropped);
  EXPECT_EQ(h.shell.payloads("vpn-status").size(), 1u);
  // The phase is already "disconnected", but the kill switch still blocks; this disconnect is what
  // removes its rule set.
  EXPECT_TRUE(h.call("disconnect"));
  expect_nothing_left();
}

TEST_F(VpnCommandsEndToEnd, ATunnelUpAtStartIsTakenOver) {
  // Goes straight to the service, so the application has no record of this connect, as if it had
  // been started after the tunnel came up.
  auto up = request({{"cmd", "connect"},
                     {"config", client::vpn_config_for(test::SERVER_IP)},
                     {"username", "alice"},
                     {"password", "secret"},
                     {"kill_switch", true},
                     {"block_ads", false}});
  ASSERT_TRUE(up.is_object()) << service->log();
  ASSERT_EQ(wait_for([](const Json& s) { return s["state"] == "connected"; }, 15s)["state"], "connected") << service->log();
  auto reply = h.call("get_status");
  ASSERT_TRUE(reply);
  // With no last server known, the tunnel gets the general name "VPN" and no id. The start time is
  // unknown too and stays null.
  EXPECT_EQ(json::write_compact(*reply),
            R"({"phase":"connected","serverId":null,"serverName":"VPN","connectedAt":null,"notice":null,"blocked":false})");
  EXPECT_EQ(h.shell.payloads("vpn-status").size(), 1u);

  // Known as the last server: its country names it.
  h.shell.clear();
  *h.state->status.lock() = client::VpnStatus{};
  // The status was reset above, so the next get_status takes the tunnel over afresh. This time the
  // id leads to the list entry whose name is "Germany".
  h.state->config.lock()->last_server_id = std::string("p-") + test::SERVER_IP;
  reply = h.call("get_status");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["serverName"], "Germany");
  EXPECT_EQ((*reply)["serverId"], std::string("p-") + test::SERVER_IP);
  EXPECT_TRUE(h.call("disconnect"));
}

TEST_F(VpnCommandsEndToEnd, TheKillSwitchReachesTheService) {
  ASSERT_TRUE(h.call("connect", connect_args()));
  EXPECT_EQ(status()["kill_switch"], true);
  // Switched off and on again with the tunnel up and no reconnect in between. Each time the
  // service is asked directly, and the command's reply must carry the new live value under
  // "active", not just the saved setting.
  auto off = h.call("set_protection", Json{{"killSwitch", false}});
  ASSERT_TRUE(off);
  EXPECT_EQ(status()["kill_switch"], false);
  EXPECT_EQ((*off)["killSwitch"], false);
  EXPECT_EQ((*off)["active"]["killSwitch"], false);
  auto on = h.call("set_protection", Json{{"killSwitch", true}});
  ASSERT_TRUE(on);
  EXPECT_EQ(status()["kill_switch"], true);
  EXPECT_EQ((*on)["active"]["killSwitch"], true);
  EXPECT_TRUE(h.call("disconnect"));
}

}  // namespace
}  // namespace tvx
