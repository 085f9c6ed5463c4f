/*
 * Checks the scenario commands and the scenario clock together: commands or setters put a schedule
 * in the state, and chosen times are then passed to the clock's check. Most expectations are exact
 * event texts in exact order, so a changed JSON field or an added event shows up here. Tests that
 * need fixed due times call the setters with a start of 1000, because the commands themselves read
 * the real clock. Events from the setup are cleared before the part under test.
 */
#include "client/commands/scenario_commands.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "client/commands/commands_testing.hpp"
#include "client/commands/scenario_clock.hpp"
#include "client/commands/status_core.hpp"
#include "client/vpn_status.hpp"

namespace tvx::client {
namespace {

using testing::args_of;
using testing::CommandHarness;
using Strings = std::vector<std::string>;

// A successful answer is "ok " followed by the JSON; the three leading bytes are cut off before
// parsing.
json::OrderedJson reply_of(const std::string& answer) {
  EXPECT_TRUE(answer.starts_with("ok ")) << answer;
  return args_of(answer.substr(3));
}

class Scenarios : public ::testing::Test {
 protected:
  AppHandle app() { return h_.app(); }
  // One look of the clock at a time of the test's choosing, without its thread or its sleep.
  void check(std::uint64_t now) { check_scenarios(app(), h_.runtime.executor(), now); }

  CommandHarness h_;
};

TEST_F(Scenarios, GetAtStartIsEmptyAndSendsNothing) {
  EXPECT_EQ(h_.invoke("scenario_get"), R"(ok {"rotation":null,"offAt":null})");
  EXPECT_TRUE(h_.shell.events().empty());
}

TEST_F(Scenarios, MinutesAreClampedForRotationAndTimer) {
  struct Case {
    std::uint64_t minutes;
    std::uint64_t every, timer_seconds;
  };
  // Both ends of the range and one step beyond each, then the largest 32-bit value, which is
  // accepted and clamped rather than refused.
  const Case cases[] = {{0, 1, 60}, {1, 1, 60}, {1440, 1440, 86400}, {1441, 1440, 86400}, {4294967295, 1440, 86400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    // The commands take their own time between these two readings, so a due time can only be
    // checked against a range: at least `before` plus the interval, at most `after` plus it.
    const std::uint64_t before = unix_now();
    auto rotate = reply_of(h_.invoke("scenario_rotate", json::OrderedJson{{"everyMinutes", c.minutes},
                                                                          {"countries", Strings{"de"}},
                                                                          {"order", "in_order"}}));
    auto timer = reply_of(h_.invoke("scenario_timer", json::OrderedJson{{"minutes", c.minutes}}));
    const std::uint64_t after = unix_now();
    EXPECT_EQ(rotate["rotation"]["everyMinutes"], c.every);
    EXPECT_EQ(rotate["rotation"]["step"], 0);
    const auto next_at = rotate["rotation"]["nextAt"].get<std::uint64_t>();
    EXPECT_GE(next_at, before + c.every * 60);
    EXPECT_LE(next_at, after + c.every * 60);
    const auto off_at = timer["offAt"].get<std::uint64_t>();
    EXPECT_GE(off_at, before + c.timer_seconds);
    EXPECT_LE(off_at, after + c.timer_seconds);
    // The timer left the rotation as it was.
    EXPECT_EQ(timer["rotation"], rotate["rotation"]);
  }
}

TEST_F(Scenarios, RefusedArgumentsChangeNothingAndSendNothing) {
  // Negative, fractional, one above the largest 32-bit value, and missing. These fail when the
  // argument is read, before any clamping.
  for (const char* args : {R"({"minutes":-1})", R"({"minutes":1.5})", R"({"minutes":4294967296})", R"({})"}) {
    EXPECT_TRUE(h_.invoke("scenario_timer", args).starts_with("fail ")) << args;
  }
  // A single entry that is not a string refuses the whole call; it is not skipped like a code of
  // the wrong length.
  EXPECT_TRUE(h_.invoke("scenario_rotate", R"({"everyMinutes":5,"countries":["de",7],"order":"random"})")
                  .starts_with("fail "));
  EXPECT_TRUE(h_.shell.events().empty());
  EXPECT_EQ(h_.state->scenario.copy(), ScenarioState{});
}

TEST_F(Scenarios, CountriesOrderAndTheEvent) {
  auto r = reply_of(h_.invoke(
      "scenario_rotate",
      R"({"everyMinutes":5,"countries":[" DE ","fr","usa","","x","42","\u00e9","\u2003NL\u00a0","fr"],"order":"IN_ORDER"})"));
  // "usa", the empty entry and "x" fail the two-byte length, and the repeated "fr" stays. "NL"
  // passes because the wide spaces around it are trimmed as well.
  EXPECT_EQ(json::write_compact(r["rotation"]["countries"]), R"(["de","fr","42","é","nl","fr"])");
  // The order is matched by exact case, so "IN_ORDER" falls back to random.
  EXPECT_EQ(r["rotation"]["order"], "random");
  ASSERT_EQ(h_.shell.events().size(), 1u);
  EXPECT_EQ(h_.shell.events()[0], "scenarios " + json::write_compact(r));

  Strings many;
  // Makes 200 different two-letter codes: the second letter moves on after every 26, so 25 gives
  // "za" and 26 gives "ab".
  for (int i = 0; i < 200; ++i) many.push_back(std::string{char('a' + i % 26), char('a' + i / 26)});
  EXPECT_EQ(commands::rotation_countries(many), Strings(many.begin(), many.begin() + 150));
  auto none = reply_of(h_.invoke("scenario_rotate", R"({"everyMinutes":1,"countries":["usa"],"order":"in_order"})"));
  // A rotation with no usable country is still set, with an empty list.
  EXPECT_EQ(json::write_compact(none["rotation"]["countries"]), "[]");
  EXPECT_EQ(none["rotation"]["order"], "in_order");
}

TEST_F(Scenarios, StopClearsWhatItNamesAndAlwaysAnnounces) {
  struct Case {
    const char* which;
    bool rotation_left, timer_left;
  };
  // The names are matched by exact case: "Timer" is not "timer" and so clears both schedules, as
  // the empty name does.
  for (const Case& c : {Case{"timer", true, false}, Case{"rotation", false, true}, Case{"Timer", false, false},
                        Case{"", false, false}}) {
    SCOPED_TRACE(c.which);
    (void)commands::set_rotation(app(), 5, {"de"}, "in_order", 1000);
    (void)commands::set_timer(app(), 10, 1000);
    h_.shell.clear();
    auto r = reply_of(h_.invoke("scenario_stop", json::OrderedJson{{"which", c.which}}));
    EXPECT_EQ(!r["rotation"].is_null(), c.rotation_left);
    EXPECT_EQ(!r["offAt"].is_null(), c.timer_left);
    EXPECT_EQ(h_.shell.events(), Strings{"scenarios " + json::write_compact(r)});
  }
  h_.shell.clear();
  // Nothing is left to stop after the loop, yet the state is announced again.
  EXPECT_EQ(h_.invoke("scenario_stop", R"({"which":"both"})"), R"(ok {"rotation":null,"offAt":null})");
  EXPECT_EQ(h_.shell.events(), Strings{R"(scenarios {"rotation":null,"offAt":null})"});
}

TEST_F(Scenarios, StepsComeWhenDueAndAreNotCaughtUp) {
  (void)commands::set_rotation(app(), 1, {"de", "fr"}, "in_order", 1000);
  h_.shell.clear();
  // Set at 1000 with one minute, the step falls due at 1060: nothing at 1059, one step at 1060.
  // The next is due at 1120, so 1061 adds nothing.
  check(1059);
  EXPECT_TRUE(h_.shell.events().empty());
  check(1060);
  check(1061);
  EXPECT_EQ(h_.shell.events(),
            (Strings{R"(scenario-tick {"step":1,"countries":["de","fr"],"order":"in_order"})",
                     R"(scenarios {"rotation":{"everyMinutes":1,"countries":["de","fr"],"order":"in_order","nextAt":1120,"step":1},"offAt":null})"}));
  h_.shell.clear();
  check(5000);  // after a long sleep: one step, the next a full interval later
  EXPECT_EQ(h_.shell.events().at(0), R"(scenario-tick {"step":2,"countries":["de","fr"],"order":"in_order"})");
  // Counted from the late look, 5000 + 60, and not from the missed due time of 1120.
  EXPECT_EQ(h_.state->scenario.copy().rotation->next_at, 5060u);
}

TEST_F(Scenarios, TimerEndDropsTheDueStepThenDisconnectsAndSaysOff) {
  (void)commands::set_rotation(app(), 1, {"de"}, "in_order", 1000);
  (void)commands::set_timer(app(), 1, 1000);
  h_.shell.clear();
  // Both the step and the timer fall due at 1060, yet no scenario-tick appears in the events
  // below.
  check(1060);
  // The disconnect runs on the runtime after the check has returned, so the events can be compared
  // only once the last of them is there.
  ASSERT_TRUE(h_.wait_for_event("scenario-off"));
  const std::string cleared = R"("serverId":null,"serverName":null,"connectedAt":null,"notice":null,"blocked":false})";
  EXPECT_EQ(h_.shell.events(), (Strings{R"(scenarios {"rotation":null,"offAt":null})",
                                        R"(vpn-status {"phase":"disconnecting",)" + cleared,
                                        R"(vpn-status {"phase":"disconnected",)" + cleared, "scenario-off null"}));
  EXPECT_EQ(h_.service.commands(), (Strings{"status", "disconnect"}));
  // The first look cleared the stored end time, so a later one finds nothing due.
  check(1200);  // ended once: nothing more
  EXPECT_EQ(h_.shell.payloads("scenario-off").size(), 1u);
}

TEST_F(Scenarios, DisconnectClearsTheRotationButNotTheTimer) {
  (void)commands::set_rotation(app(), 5, {"de"}, "in_order", 1000);
  (void)commands::set_timer(app(), 10, 1000);
  h_.shell.clear();
  (void)h_.runtime.block_on(perform_disconnect(app()));
  // The rotation is gone, while the timer still ends at 1000 + 10 * 60 = 1600.
  EXPECT_EQ(h_.shell.events().at(0), R"(scenarios {"rotation":null,"offAt":1600})");
}

// A tunnel that drops by itself (the status core finds it gone) leaves the rotation, and the
// next step comes on time.
TEST_F(Scenarios, ADropKeepsTheRotation) {
  (void)commands::set_rotation(app(), 5, {"de"}, "in_order", 1000);
  *h_.state->status.lock() = {.phase = VpnPhase::connected, .server_id = "p-192.0.2.1", .server_name = "Germany"};
  h_.shell.clear();
  // The state says connected but the service has no tunnel, so the refresh takes the connection
  // for dropped. That path does not touch the scenario state.
  const VpnStatus after = h_.runtime.block_on(refresh_status(app()));
  EXPECT_EQ(after.notice, "dropped");
  EXPECT_TRUE(h_.shell.payloads("scenarios").empty());
  ASSERT_TRUE(h_.state->scenario.copy().rotation);
  // Five minutes after 1000, the rotation's original due time.
  check(1300);
  EXPECT_EQ(h_.shell.payloads("scenario-tick").size(), 1u);
}

TEST_F(Scenarios, TheClockLooksOncePerTickAtTheInjectedTime) {
  (void)commands::set_rotation(app(), 1, {"de"}, "random", 1000);
  h_.shell.clear();
  std::uint64_t now = 1000;
  int ticks = 0;
  // The tick function allows four looks and refuses the fifth time, which ends the loop without
  // another look. That is why `ticks` ends at 5.
  run_scenario_clock(app(), h_.runtime.executor(),
                     {.now = [&] { return now += 30; }, .tick = [&] { return ++ticks <= 4; }});
  // Looks at 1030, 1060 (step 1), 1090, 1120 (step 2).
  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(h_.shell.payloads("scenario-tick").size(), 2u);
  EXPECT_EQ(h_.state->scenario.copy().rotation->step, 2u);
}

}  // namespace
}  // namespace tvx::client
