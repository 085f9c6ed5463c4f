/*
 * Runs connect, disconnect and quit through a command harness against a modelled VPN service on a
 * pipe. Each test judges a command from several sides: the reply text, the status events the shell
 * received, the order of requests the service saw, and what is left in the state and in
 * config.json. The cancel flag and the status phase are what a running attempt shares with a
 * disconnect or quit, so several tests place the second command at an exact moment of the first.
 * Hooks and delays in the service model provide those moments.
 */
#include "client/commands/vpn_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "client/commands/commands_testing.hpp"
#include "client/settings.hpp"
#include "client/vpn_template.hpp"

namespace tvx::client {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::IsEmpty;
using testing::CommandHarness;
using testing::kTestNow;
using testing::ServiceModel;
using testing::status_phases;
using Json = json::OrderedJson;

// The service is declared before the harness, so it is destroyed after it: the pipe that the
// harness holds keeps its other end for as long as the harness exists.
class VpnCommands : public ::testing::Test {
 protected:
  VpnCommands() {
    // Signing in gives the config an active plan and a login, which check_connect requires;
    // without it a connect would stop at "premium_required".
    h.sign_in_premium();
    h.pipe = service.fake.pipe();
  }
  Json connect_args(const char* id = "p-198.18.0.10") { return Json{{"serverId", id}}; }

  ServiceModel service;
  CommandHarness h;
};

// One refused connect: `arrange` spoils a signed-in state, and a null `server_id` stands for the
// default server, so only the lookup cases need to name one.
struct Refusal {
  const char* what;
  std::function<void(AppState&)> arrange;
  const char* server_id;
  const char* expected;  // the failure value, compact
};

// A refusal must come back before begin_connect_attempt changes anything, so besides the reply
// each case checks the events, the status, the cancel flag and the settings file.
TEST_F(VpnCommands, ConnectRefusesBeforeTheAttemptAndChangesNothing) {
  const char* unavailable = R"({"code":"unavailable","message":"This server is unavailable right now. Choose another country."})";
  const char* premium = R"({"code":"premium_required","message":"This country is available in Premium."})";
  const char* activating = R"({"code":"premium_activating","message":"Premium is being activated. Wait a minute and try again."})";
  const char* wait = R"({"code":null,"message":"Please wait: the previous action is still running"})";
  // The table also fixes the order of the checks: where a case breaks two conditions, the expected
  // text shows which one is reported. The "this second" cases pin the `<=` comparisons: an end
  // time equal to now already counts as over.
  const Refusal cases[] = {
      {"unknown id", [](AppState&) {}, "p-198.18.0.11", R"({"code":null,"message":"Server not found in the list"})"},
      {"id in another case", [](AppState&) {}, "P-198.18.0.10", R"({"code":null,"message":"Server not found in the list"})"},
      {"source not premium", [](AppState& s) { s.servers.lock()->servers[0].source = "custom"; }, nullptr, unavailable},
      {"empty source", [](AppState& s) { s.servers.lock()->servers[0].source = ""; }, nullptr, unavailable},
      {"endpoint adding a directive",
       [](AppState& s) { s.servers.lock()->servers[0].endpoint = "198.18.0.10 80\nscript-security 2"; }, nullptr,
       unavailable},
      {"no plan", [](AppState& s) { s.config.lock()->premium_until.reset(); }, nullptr, premium},
      {"plan ends this second", [](AppState& s) { s.config.lock()->premium_until = kTestNow; }, nullptr, premium},
      {"no plan and the device limit",
       [](AppState& s) {
         // Both conditions fail here and the missing plan wins, because it is tested before the
         // device limit.
         auto c = s.config.lock();
         c->premium_until.reset();
         c->device_limit = true;
       },
       nullptr, premium},
      {"device limit without a login",
       [](AppState& s) {
         // With the login gone too, the answer is still "device_limit": reporting "activating"
         // would tell the user to wait for something that waiting does not solve.
         auto c = s.config.lock();
         c->device_limit = true;
         c->vpn.reset();
       },
       nullptr,
       R"({"code":"device_limit","message":"Premium is already used on the maximum number of devices. Remove one in Account to use it here."})"},
      {"no login", [](AppState& s) { s.config.lock()->vpn.reset(); }, nullptr, activating},
      {"login expires this second", [](AppState& s) { s.config.lock()->vpn->expires_at = kTestNow; }, nullptr, activating},
      {"connecting", [](AppState& s) { s.status.lock()->phase = VpnPhase::connecting; }, nullptr, wait},
      {"disconnecting", [](AppState& s) { s.status.lock()->phase = VpnPhase::disconnecting; }, nullptr, wait},
      {"account refusal before busy",
       [](AppState& s) {
         // check_connect runs before begin_connect_attempt, so an account problem is reported even
         // while another attempt holds the phase.
         s.status.lock()->phase = VpnPhase::connecting;
         s.config.lock()->vpn.reset();
       },
       nullptr, activating},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new harness for each case, since `arrange` changes the state and would otherwise spoil the
    // cases after it.
    CommandHarness fresh;
    fresh.sign_in_premium();
    fresh.pipe = service.fake.pipe();
    c.arrange(*fresh.state);
    const VpnStatus before = fresh.state->status.copy();
    // Raised beforehand because starting an attempt clears the flag. A refused connect must leave
    // it up: in the busy cases it belongs to the action already running, and clearing it would
    // lose that action's cancellation.
    fresh.state->cancel->store(true);
    EXPECT_EQ(fresh.start("connect", connect_args(c.server_id ? c.server_id : "p-198.18.0.10")).text(),
              std::string("fail ") + c.expected);
    EXPECT_THAT(fresh.shell.events(), IsEmpty());
    EXPECT_EQ(fresh.state->status.copy(), before);
    EXPECT_TRUE(fresh.state->cancel->load());
    EXPECT_FALSE(std::filesystem::exists(fresh.dir / "config.json"));
  }
  // The service model is shared by the whole table, so this one check shows that no case sent it a
  // request.
  EXPECT_THAT(service.fake.requests(), IsEmpty());
}

TEST_F(VpnCommands, ConnectReachesConnectedAndSavesTheServer) {
  h.now = kTestNow;
  // The plan check refuses when premium_until <= now; kTestNow + 1 is the smallest value that
  // passes.
  h.state->config.lock()->premium_until = kTestNow + 1;  // one second left is enough
  // A login without an expiry counts as valid, since the comparison is made only when a time is
  // present.
  h.state->config.lock()->vpn->expires_at = std::nullopt;
  auto reply = h.call("connect", connect_args());
  ASSERT_TRUE(reply) << json::write_compact(reply.error());
  EXPECT_EQ(json::write_compact(*reply),
            R"({"phase":"connected","serverId":"p-198.18.0.10","serverName":"Germany","connectedAt":1800000000,"notice":null,"blocked":false})");
  EXPECT_THAT(status_phases(h.shell), ElementsAre("connecting", "connected"));
  EXPECT_EQ(h.shell.payloads("vpn-status").back(), *reply);
  EXPECT_EQ(h.shell.calls().back(), "tooltip Tunvexor — connected: Germany");

  // The attempt asks for the status, sends its connect request, then asks again and learns that
  // the tunnel is up. The connect request is therefore at index 1, which the next line relies on.
  EXPECT_THAT(service.fake.commands(), ElementsAre("status", "connect", "status"));
  auto request = json::read_strict(service.fake.requests()[1]).value();
  const std::string config = request["config"].get<std::string>();
  EXPECT_EQ(config, vpn_config_for("198.18.0.10"));
  EXPECT_NE(config.find("remote 198.18.0.10 80 udp\n"), std::string::npos);
  EXPECT_NE(config.find("remote 198.18.0.10 80 tcp-client\n"), std::string::npos);
  EXPECT_EQ(config.find("{HOST}"), std::string::npos);
  EXPECT_EQ(request["kill_switch"], true) << "never chosen counts as on";
  EXPECT_EQ(request["block_ads"], false);
  EXPECT_EQ(request["username"], "alice");

  // Read back from disk and compared with the config in memory, which connect updated before
  // saving, so a field lost or altered on the way to the file would show.
  const AppConfig saved = read_config(h.state->settings_files);
  EXPECT_EQ(saved.last_server_id, "p-198.18.0.10");
  AppConfig expected = h.state->config.copy();
  EXPECT_EQ(saved, expected) << "nothing but the last server changes";
}

// Only an absent or null label falls back to the server's country. An empty string is a given
// value, so value_or keeps it and the name stays empty.
TEST_F(VpnCommands, TheLabelNamesTheTunnelWhenGivenEvenEmpty) {
  h.state->config.lock()->kill_switch = false;
  for (auto [label, name] : {std::pair<Json, Json>{"", ""}, {"Home", "Home"}, {nullptr, "Germany"}}) {
    // Each round starts with an empty shell record and a default status, so front() below is this
    // round's "connecting" event and not one from the round before.
    h.shell.clear();
    *h.state->status.lock() = VpnStatus{};
    Json args = connect_args();
    args["label"] = label;
    auto reply = h.call("connect", args);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["serverName"], name);
    EXPECT_EQ(h.shell.payloads("vpn-status").front()["serverName"], name);
  }
  // Index 1 is the connect request of the first round. A kill switch the user turned off must
  // arrive as false, unlike one never chosen, which is sent as true.
  EXPECT_EQ(json::read_strict(service.fake.requests()[1]).value()["kill_switch"], false);
}

// The phase is already "connecting" when the pipe turns out to be dead, so the failed attempt has
// to reset the status and announce it, or the page would stay on "connecting". Nothing is saved,
// as the save comes after the failure return.
TEST_F(VpnCommands, AServiceThatIsNotRunningEndsInDisconnected) {
  h.stop_service();
  EXPECT_EQ(h.start("connect", connect_args()).text(),
            R"(fail {"code":"engine_missing","message":"The VPN component is missing. Please reinstall Tunvexor."})");
  EXPECT_THAT(status_phases(h.shell), ElementsAre("connecting", "disconnected"));
  EXPECT_EQ(h.state->status.copy(), VpnStatus{});
  EXPECT_FALSE(std::filesystem::exists(h.dir / "config.json"));
}

TEST_F(VpnCommands, DisconnectWhileConnectingCancelsTheAttempt) {
  service.stay_connecting = true;
  auto connecting = h.start("connect", connect_args());
  // The status is set before its event is sent, so once this event has arrived the disconnect is
  // certain to find an attempt under way.
  ASSERT_TRUE(h.wait_events(1));
  auto disconnect = h.call("disconnect");
  ASSERT_TRUE(disconnect);
  // Disconnect raises the flag and replies with the phase as it stands; the attempt itself moves
  // the status to "disconnected" when it ends.
  EXPECT_EQ((*disconnect)["phase"], "connecting");
  EXPECT_EQ(connecting.text(), R"(fail {"code":"cancelled","message":"Connection cancelled"})");
  EXPECT_THAT(status_phases(h.shell), ElementsAre("connecting", "disconnected"));
  EXPECT_EQ(service.fake.commands().back(), "disconnect");
}

// A disconnect that lands while the attempt asks for the service's status, before its connect
// request: the service never hears of the attempt.
TEST_F(VpnCommands, DisconnectDuringTheFirstStatusQuerySendsNoConnectRequest) {
  // The hook runs at each status query, possibly more than once per attempt; the exchange lets
  // only the first one send the disconnect.
  std::atomic<bool> fired{false};
  std::string disconnected;
  service.on_status = [&] {
    if (!fired.exchange(true)) disconnected = h.start("disconnect").text();  // it only sets the flag
  };
  EXPECT_EQ(h.start("connect", connect_args()).text(), R"(fail {"code":"cancelled","message":"Connection cancelled"})");
  EXPECT_THAT(disconnected, HasSubstr(R"("phase":"connecting")"));
  EXPECT_THAT(service.fake.commands(), Not(Contains("connect")));
  EXPECT_THAT(status_phases(h.shell), ElementsAre("connecting", "disconnected"));
}

// A disconnect that lands as the service is about to report "connected": the attempt ends
// cancelled and the tunnel it brought up is taken down before the status says "disconnected".
TEST_F(VpnCommands, DisconnectAsTheTunnelComesUpLeavesNoTunnel) {
  std::atomic<bool> fired{false};
  std::string disconnected;
  service.on_status = [&] {
    const auto sent = service.fake.commands();
    // Status queries sent before the connect request are passed over, so the disconnect lands on
    // the first query after it, when the tunnel is about to be reported up.
    if (std::ranges::find(sent, "connect") == sent.end() || fired.exchange(true)) return;
    disconnected = h.start("disconnect").text();
  };
  EXPECT_EQ(h.start("connect", connect_args()).text(), R"(fail {"code":"cancelled","message":"Connection cancelled"})");
  EXPECT_THAT(disconnected, HasSubstr(R"("phase":"connecting")"));
  // "connected" is never announced: connect_command keeps the phase at "connecting" until stop_vpn
  // has returned.
  EXPECT_THAT(status_phases(h.shell), ElementsAre("connecting", "disconnected"));
  EXPECT_EQ(h.state->status.copy(), VpnStatus{});
  // Checked before the query on the next line, which goes to the service as well.
  EXPECT_EQ(service.fake.commands().back(), "disconnect");
  EXPECT_EQ(query_service_state(h.pipe)->state, "disconnected") << "no tunnel left up";
  EXPECT_FALSE(std::filesystem::exists(h.dir / "config.json")) << "a cancelled attempt saves no last server";
}

// From "connected" there is no attempt to cancel, so disconnect stops the tunnel itself and
// announces both phases.
TEST_F(VpnCommands, DisconnectShowsDisconnectingThenDisconnected) {
  ASSERT_TRUE(h.call("connect", connect_args()));
  h.shell.clear();
  auto reply = h.call("disconnect");
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::write_compact(*reply),
            R"({"phase":"disconnected","serverId":null,"serverName":null,"connectedAt":null,"notice":null,"blocked":false})");
  EXPECT_THAT(status_phases(h.shell), ElementsAre("disconnecting", "disconnected"));
  EXPECT_EQ(h.shell.payloads("vpn-status").back(), *reply);
}

TEST_F(VpnCommands, QuitStopsTheTunnelAndExitsWithoutAnEvent) {
  ASSERT_TRUE(h.call("connect", connect_args()));
  h.shell.clear();
  // Marks where the connect's requests end, so that the slice below holds only what quit sent.
  const auto before = service.fake.commands().size();
  EXPECT_EQ(h.start("quit_app").text(), "ok null");
  EXPECT_THAT(h.shell.calls(), ElementsAre("exit 0"));
  auto commands = service.fake.commands();
  EXPECT_THAT(std::vector(commands.begin() + static_cast<std::ptrdiff_t>(before), commands.end()),
              ElementsAre("status", "disconnect"));
  // The phase was "connected", so quit skipped its wait for an attempt and went straight to
  // stopping the tunnel.
  EXPECT_EQ(h.state->status.copy().phase, VpnPhase::connected) << "quit changes no status";
}

// The service is slow to take the connect request: a quit that came meanwhile must not send its
// disconnect before it, or the service would open the tunnel after it with nothing to close it.
TEST_F(VpnCommands, QuitWhileConnectingWaitsForTheAttemptBeforeItsDisconnect) {
  // The hold of 400 ms is far below kQuitAttemptWait (10 s), so quit sees the attempt end and does
  // not give up on it.
  service.connect_hold_ms = 400;
  service.stay_connecting = true;
  auto connecting = h.start("connect", connect_args());
  ASSERT_TRUE(h.wait_events(1));
  // The quit lands once the service has the connect request (a cancel before it sends none).
  auto sent_connect = [&] {
    const auto c = service.fake.commands();
    return std::find(c.begin(), c.end(), "connect") != c.end();
  };
  // Polls for at most about 5 s (1000 rounds of 5 ms), so a connect that is never sent fails the
  // assertion below and does not hang the test.
  for (int i = 0; i < 1000 && !sent_connect(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(sent_connect());
  auto quit = h.start("quit_app");
  EXPECT_EQ(connecting.text(), R"(fail {"code":"cancelled","message":"Connection cancelled"})");
  EXPECT_EQ(quit.text(), "ok null");
  EXPECT_EQ(h.shell.exit_code(), 0);
  // The attempt's own cancel, then the quit's stop.
  EXPECT_THAT(service.fake.commands(), ElementsAre("status", "connect", "disconnect", "status", "disconnect"));
  EXPECT_THAT(status_phases(h.shell), ElementsAre("connecting", "disconnected")) << "only the connect's events";
}

TEST_F(VpnCommands, QuitWithTheServiceStoppedStillExitsWithZero) {
  h.stop_service();
  // Lowered first, so that finding it raised below proves that quit did it.
  h.state->cancel->store(false);
  // Quit discards the result of stop_vpn: a service that cannot be reached must not keep the
  // application from exiting.
  EXPECT_EQ(h.start("quit_app").text(), "ok null");
  EXPECT_EQ(h.shell.exit_code(), 0);
  EXPECT_TRUE(h.state->cancel->load());
  EXPECT_THAT(h.shell.events(), IsEmpty());
}

// The tray tasks return nothing, so their effect is read from the shell. The quit here follows a
// finished disconnect, which shows that it also exits when no tunnel is up.
TEST_F(VpnCommands, TheTrayTasksRunTheSameRoutines) {
  ASSERT_TRUE(h.call("connect", connect_args()));
  h.shell.clear();
  h.runtime.block_on(disconnect_from_tray(h.app()));
  EXPECT_THAT(status_phases(h.shell), ElementsAre("disconnecting", "disconnected"));
  h.runtime.block_on(quit_from_tray(h.app()));
  EXPECT_EQ(h.shell.exit_code(), 0);
}

}  // namespace
}  // namespace tvx::client
