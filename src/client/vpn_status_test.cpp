/*
 * Runs the disconnect core, the start of a connect attempt, the tray text, the window focus and
 * the scenario stop against fakes, and compares what they leave behind. A recording shell keeps
 * events, tooltips and window steps as lines of text in call order, a fake service keeps the
 * requests it got, and a Remote Access model keeps the hang-ups. The tests set a phase or scenario
 * directly in the shared AppState, run one operation, then check its result, the state and those
 * records. Coroutines run on a real runtime with a thread pool for the blocking stop, so the order
 * of construction and destruction matters.
 */
#include "client/vpn_status.hpp"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include "client/fake_service_testing.hpp"
#include "client/fake_shell_testing.hpp"
#include "client/scenario_events.hpp"
#include "client/state.hpp"

namespace tvx::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeService;
using testing::RecordingShell;
using testing::status_reply;
using Strings = std::vector<std::string>;

// Without a language the setting stays unset, which is how the tests reach the "en" fallback.
std::shared_ptr<AppState> make_state(std::optional<std::string> language = std::nullopt) {
  AppConfig config;
  config.language = std::move(language);
  return std::make_shared<AppState>(ServerStore{}, std::move(config), SettingsFiles{}, nullptr);
}

const Rotation kRotation{.every_minutes = 5, .countries = {"de", "fr"}, .order = "in_order", .next_at = 100, .step = 2};

// `rest` is ready-made JSON for the fields after the phase. Comparing whole text also pins the
// field order and that absent values are written as null. calls() puts "event " before this text,
// events() does not.
std::string status_event(std::string_view phase, std::string_view rest) {
  return "vpn-status {\"phase\":\"" + std::string(phase) + "\"," + std::string(rest) + "}";
}
// What follows the phase once a disconnect has finished: the fields of a default VpnStatus.
const char* kCleared = R"("serverId":null,"serverName":null,"connectedAt":null,"notice":null,"blocked":false)";

// A throwing Remote Access system stands for a blocking task that fails.
struct BrokenRas : platform::RasModel {
  std::optional<std::vector<platform::RasConnection>> enumerate(std::size_t, Clock::time_point) override {
    // The text comes back in FailedStopStillEndsDisconnected as "Internal error: pool stopped",
    // which shows that the exception is caught on its way from the pool and turned into an error
    // value.
    throw std::runtime_error("pool stopped");
  }
};

// Fixture with one own Remote Access connection and a running fake service. Members are destroyed
// in reverse order, so the pool and the runtime end their threads before the state, shell, model
// and service that those threads use.
class DisconnectCore : public ::testing::Test {
 protected:
  DisconnectCore() {
    ras_.add({.handle = "own", .entry_name = "Tunvexor"});
    fake_.start();
  }

  // The handle holds plain pointers into the fixture, apart from the shared state, so it must not
  // outlive the test. Passing `ras` swaps in another Remote Access system for one call.
  AppHandle app(platform::Ras* ras = nullptr) {
    return {.shell = &shell_, .state = state_, .service = &pool_, .vpn = {.pipe = fake_.pipe(), .ras = ras ? ras : &ras_}};
  }
  // Blocks the test thread until the coroutine has ended, so everything it recorded can be checked
  // right after.
  VpnStatus disconnect(platform::Ras* ras = nullptr) { return runtime_.block_on(perform_disconnect(app(ras))); }

  // Read when a disconnect request is served, so a test can still change it after the service has
  // started. It stands before fake_ because the handler reads it.
  std::chrono::milliseconds disconnect_hold_{0};
  FakeService fake_{[this](const std::string& request, std::size_t) {
    // Only the disconnect request contains this text; the status check falls through to
    // "connected", which tells the client that a service is there.
    if (request.find("disconnect") != std::string::npos) {
      return FakeReply{.bytes = status_reply("disconnected"), .hold = disconnect_hold_};
    }
    return FakeReply{.bytes = status_reply("connected")};
  }};
  platform::RasModel ras_;
  RecordingShell shell_;
  std::shared_ptr<AppState> state_ = make_state();
  // The pool goes first: its threads hand results back to the runtime.
  async::Runtime runtime_{2};
  asio::thread_pool pool_{2};
};

// The "disconnecting" event still carries the earlier server, time, notice and block; only the
// final "disconnected" event has them cleared. A plain disconnected phase gets the full stop too,
// since `blocked` may be set there, as in the first case.
TEST_F(DisconnectCore, FromDisconnectedOrConnectedRunsTheWholeStop) {
  struct Case {
    VpnStatus before;
    std::string disconnecting_rest;
  };
  const Case cases[] = {
      {{.blocked = true}, R"("serverId":null,"serverName":null,"connectedAt":null,"notice":null,"blocked":true)"},
      {{.phase = VpnPhase::connected, .server_id = "p-192.0.2.1", .server_name = "Germany", .connected_at = 1700000000,
        .notice = "dropped"},
       R"("serverId":"p-192.0.2.1","serverName":"Germany","connectedAt":1700000000,"notice":"dropped","blocked":false)"},
  };
  for (const auto& c : cases) {
    shell_.clear();
    *state_->status.lock() = c.before;
    // The fake keeps its requests over both cases. The first case starts at 0 and the second at 2,
    // so the comparison below skips what earlier cases sent.
    const auto requests_before = fake_.requests().size();
    // A handle named after the phase lets the last hang-up be tied to this case. The entry is in
    // lower case here and capitalised in the fixture: the name is matched without regard to case.
    const std::string own = "own-" + std::to_string(static_cast<int>(c.before.phase));
    ras_.add({.handle = own, .entry_name = "tunvexor"});

    VpnStatus result = disconnect();
    EXPECT_EQ(result, VpnStatus{});
    EXPECT_EQ(state_->status.copy(), VpnStatus{});
    EXPECT_EQ(shell_.calls(), (Strings{"event " + status_event("disconnecting", c.disconnecting_rest),
                                       "tooltip Tunvexor — disconnecting…", "event " + status_event("disconnected", kCleared),
                                       "tooltip Tunvexor — not connected"}));
    auto commands = fake_.commands();
    EXPECT_EQ(Strings(commands.begin() + static_cast<long>(requests_before), commands.end()),
              (Strings{"status", "disconnect"}));
    EXPECT_EQ(ras_.hang_ups().back(), own);
    EXPECT_FALSE(state_->cancel->load());
    EXPECT_FALSE(shell_.off_main_use());
  }
}

TEST_F(DisconnectCore, WhileConnectingOnlySetsTheCancelFlag) {
  VpnStatus connecting{.phase = VpnPhase::connecting, .server_id = "p-192.0.2.1", .server_name = "Germany"};
  *state_->status.lock() = connecting;
  EXPECT_EQ(disconnect(), connecting);
  EXPECT_TRUE(state_->cancel->load());
  EXPECT_EQ(state_->status.copy(), connecting);
  EXPECT_TRUE(shell_.calls().empty());
  // Not even the status check goes out: the tunnel is left to the connect attempt that will see
  // the flag.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(DisconnectCore, WhileDisconnectingDoesNothing) {
  VpnStatus disconnecting{.phase = VpnPhase::disconnecting, .server_name = "Germany"};
  *state_->status.lock() = disconnecting;
  EXPECT_EQ(disconnect(), disconnecting);
  // The flag belongs to connecting alone. Setting it here would leave a cancel behind that no
  // running attempt had asked for.
  EXPECT_FALSE(state_->cancel->load());
  EXPECT_TRUE(shell_.calls().empty());
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(DisconnectCore, RotationIsClearedFirstInEveryPhaseTimerStays) {
  for (auto phase : {VpnPhase::disconnected, VpnPhase::connecting, VpnPhase::connected, VpnPhase::disconnecting}) {
    shell_.clear();
    *state_->scenario.lock() = {.rotation = kRotation, .off_at = 5000};
    *state_->status.lock() = {.phase = phase};
    disconnect();
    EXPECT_EQ(state_->scenario.copy(), (ScenarioState{.off_at = 5000}));
    auto events = shell_.events();
    ASSERT_FALSE(events.empty());
    // Being first means it goes out before any "vpn-status" of the stop. The off time 5000
    // survives, because a disconnect ends the rotation and not the timer.
    EXPECT_EQ(events.front(), R"(scenarios {"rotation":null,"offAt":5000})");
  }
  // Without a rotation no "scenarios" goes out.
  shell_.clear();
  *state_->status.lock() = {};
  disconnect();
  EXPECT_EQ(shell_.payloads("scenarios").size(), 0U);
}

TEST_F(DisconnectCore, ServiceNotRunningStillEndsDisconnected) {
  auto handle = app();
  // A path nobody listens on; the process id keeps test runs side by side from sharing it. The
  // fixture's own service still runs, so its empty request list proves that the handle's path was
  // used.
  handle.vpn.pipe.path = "/tmp/tvx-no-service-" + std::to_string(::getpid());
  *state_->status.lock() = {.phase = VpnPhase::connected, .server_name = "X"};
  EXPECT_EQ(runtime_.block_on(perform_disconnect(handle)), VpnStatus{});
  EXPECT_EQ(ras_.hang_ups(), Strings{"own"});
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(DisconnectCore, FailedStopStillEndsDisconnected) {
  BrokenRas broken;
  // Called directly first, because perform_disconnect drops this error and would hide it.
  auto stopped = runtime_.block_on(stop_vpn(app(&broken)));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), message_error("Internal error: pool stopped"));

  *state_->status.lock() = {.phase = VpnPhase::connected};
  EXPECT_EQ(disconnect(&broken), VpnStatus{});
  EXPECT_EQ(shell_.payloads("vpn-status").back()["phase"], "disconnected");
}

TEST_F(DisconnectCore, ShellFailuresAreIgnored) {
  shell_.fail_emit = true;
  shell_.fail_tray = true;
  *state_->status.lock() = {.phase = VpnPhase::connected};
  EXPECT_EQ(disconnect(), VpnStatus{});
  // Two broadcasts, "disconnecting" and "disconnected", each try the event and the tooltip: 2 x 2
  // = 4. A failed event therefore does not keep the tooltip from being tried.
  EXPECT_EQ(shell_.calls().size(), 4U);
}

TEST_F(DisconnectCore, TwoConcurrentDisconnectsSendOneRequest) {
  // Keeps the first disconnect waiting inside its stop long enough for the second one to arrive in
  // the middle.
  disconnect_hold_ = 300ms;
  *state_->status.lock() = {.phase = VpnPhase::connected, .server_name = "Germany"};
  auto first = asio::co_spawn(runtime_.context(), perform_disconnect(app()), asio::use_future);
  // The first disconnect runs on the runtime's threads, so its phase change has to be waited for,
  // for about a second at most (500 x 2 ms). The assertion after the loop tells a time-out from
  // success.
  for (int i = 0; i < 500 && state_->status.copy().phase != VpnPhase::disconnecting; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(state_->status.copy().phase, VpnPhase::disconnecting);

  EXPECT_EQ(disconnect().phase, VpnPhase::disconnecting);  // at once, while the first one waits
  EXPECT_EQ(first.get(), VpnStatus{});
  EXPECT_EQ(fake_.commands(), (Strings{"status", "disconnect"}));
  // Both events come from the first disconnect; the second one broadcasts nothing.
  EXPECT_EQ(shell_.payloads("vpn-status").size(), 2U);
}

TEST(ConnectAttempt, EntersInOneHoldWithTheCancelFlagCleared) {
  auto state = make_state();
  state->cancel->store(true);  // left over from an earlier attempt or a quit
  *state->status.lock() = {.phase = VpnPhase::connected, .server_id = "old", .connected_at = 5, .notice = "dropped",
                           .blocked = true};
  // The empty server name is kept as an empty text and is not turned into an absent one. The time,
  // notice and block of the old connection must be gone.
  auto entered = begin_connect_attempt(*state, "p-192.0.2.1", "");
  ASSERT_TRUE(entered);
  EXPECT_EQ(*entered, (VpnStatus{.phase = VpnPhase::connecting, .server_id = "p-192.0.2.1", .server_name = ""}));
  EXPECT_EQ(state->status.copy(), *entered);
  EXPECT_FALSE(state->cancel->load());

  // A disconnect that lands now is kept for the attempt to see.
  RecordingShell shell;
  async::Runtime runtime(1);
  asio::thread_pool pool(1);  // destroyed before the runtime
  // The handle names no pipe or Remote Access system: while connecting, the disconnect only sets
  // the flag and needs neither.
  runtime.block_on(perform_disconnect({.shell = &shell, .state = state, .service = &pool}));
  EXPECT_TRUE(state->cancel->load());

  for (auto busy : {VpnPhase::connecting, VpnPhase::disconnecting}) {
    *state->status.lock() = {.phase = busy, .server_id = "x"};
    EXPECT_FALSE(begin_connect_attempt(*state, "y", "Y"));
    EXPECT_EQ(state->status.copy(), (VpnStatus{.phase = busy, .server_id = "x"}));
    // The flag is still set from the disconnect above. A refused attempt must not clear it, or the
    // attempt already under way would miss its cancel.
    EXPECT_TRUE(state->cancel->load());
  }
}

// Language and server name are taken literally: "RU" and "ru " give English, and an empty server
// name gives "connected: " with nothing after it. "VPN" stands in only for an absent name.
TEST(TrayTooltip, Table) {
  // The dash and the ellipsis spelled as code points: a look-alike (a hyphen, three dots) fails.
  const std::string head = "Tunvexor \u2014 ";
  const std::string more = "\u2026";
  struct Case {
    std::optional<std::string> language;
    VpnStatus status;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, {}, head + "not connected"},
      {"en", {.phase = VpnPhase::connecting, .server_name = "Germany"}, head + "connecting" + more},
      {"en", {.phase = VpnPhase::connected, .server_name = "Germany"}, head + "connected: Germany"},
      {"en", {.phase = VpnPhase::connected}, head + "connected: VPN"},
      {"en", {.phase = VpnPhase::disconnecting}, head + "disconnecting" + more},
      {"ru", {}, head + "не подключено"},
      {"ru", {.phase = VpnPhase::connecting}, head + "подключение" + more},
      {"ru", {.phase = VpnPhase::connected, .server_name = "Германия"}, head + "подключено: Германия"},
      {"ru", {.phase = VpnPhase::connected}, head + "подключено: VPN"},
      {"ru", {.phase = VpnPhase::disconnecting}, head + "отключение" + more},
      {"RU", {}, head + "not connected"},
      {"ru ", {}, head + "not connected"},
      {"de", {.phase = VpnPhase::connected, .server_name = ""}, head + "connected: "},
  };
  for (const auto& c : cases) {
    AppHandle app{.state = make_state(c.language)};
    EXPECT_EQ(tray_tooltip_text(app, c.status), c.text) << c.language.value_or("(none)");
  }
  EXPECT_EQ(tray_tooltip_text({}, {}), head + "not connected");  // before the state is registered
}

TEST(Language, StoredTextElseEnglish) {
  EXPECT_EQ(ui_language({}), "en");
  EXPECT_EQ(ui_language({.state = make_state()}), "en");
  // Returned as stored, without folding the case; it is the tooltip that then treats "RU" as
  // English.
  EXPECT_EQ(ui_language({.state = make_state("RU")}), "RU");
}

TEST(Tray, TooltipOnlyWhenTheIconExists) {
  RecordingShell shell;
  AppHandle app{.shell = &shell, .state = make_state("ru")};
  update_tray(app, {.phase = VpnPhase::connected, .server_name = "Nederland"});
  shell.has_tray = false;
  update_tray(app, {});
  broadcast_status(app, {});
  // Three updates but one tooltip: without an icon the tooltip is skipped, while the broadcast
  // still sends its event.
  EXPECT_EQ(shell.calls(), (Strings{"tooltip Tunvexor — подключено: Nederland",
                                    "event " + status_event("disconnected", kCleared)}));
  EXPECT_FALSE(shell.off_main_use());
}

TEST(FocusMainWindow, RestoresShowsAndFocusesInOrder) {
  RecordingShell shell;
  focus_main_window({.shell = &shell});
  // Each step now fails, yet all three are still tried, which gives the second half of the six
  // recorded calls. A missing window and a missing shell add nothing.
  shell.fail_window = true;
  focus_main_window({.shell = &shell});
  shell.has_window = false;
  focus_main_window({.shell = &shell});
  focus_main_window({});
  EXPECT_EQ(shell.calls(), (Strings{"unminimize", "show", "focus", "unminimize", "show", "focus"}));
  EXPECT_FALSE(shell.off_main_use());
}

// "timer" drops the off time and "rotation" drops the rotation, matched exactly. Other text, such
// as "Timer", "rotation " or an empty one, drops both.
TEST(StopScenario, Table) {
  const ScenarioState both{.rotation = kRotation, .off_at = 5000};
  struct Case {
    const char* which;
    ScenarioState before;
    ScenarioState after;
  };
  const Case cases[] = {
      {"timer", both, {.rotation = kRotation}},
      {"rotation", both, {.off_at = 5000}},
      {"timer", {.rotation = kRotation}, {.rotation = kRotation}},
      {"Timer", both, {}},
      {"both", both, {}},
      {"", both, {}},
      {"rotation ", both, {}},
      {"timer", {}, {}},
      {"x", {}, {}},
  };
  for (const auto& c : cases) {
    RecordingShell shell;
    AppHandle app{.shell = &shell, .state = make_state()};
    *app.state->scenario.lock() = c.before;
    EXPECT_EQ(stop_scenario(app, c.which), c.after) << c.which;
    EXPECT_EQ(app.state->scenario.copy(), c.after) << c.which;
    // One event goes out per call, even when the state was empty before and nothing changed.
    EXPECT_EQ(shell.events(), Strings{"scenarios " + json::write_compact(scenario_state_json(c.after))}) << c.which;
  }
  RecordingShell shell;
  AppHandle app{.shell = &shell, .state = make_state()};
  stop_scenario(app, "timer");
  EXPECT_EQ(shell.events(), Strings{R"(scenarios {"rotation":null,"offAt":null})"});
}

TEST(EmitScenarios, FailureIsDropped) {
  RecordingShell shell;
  shell.fail_emit = true;
  // The handle has no state: the event is built from the scenario passed in. The shell records the
  // attempt before failing it.
  emit_scenarios({.shell = &shell}, {.rotation = kRotation});
  EXPECT_EQ(shell.events(),
            Strings{R"(scenarios {"rotation":{"everyMinutes":5,"countries":["de","fr"],"order":"in_order","nextAt":100,"step":2},"offAt":null})"});
}

}  // namespace
}  // namespace tvx::client
