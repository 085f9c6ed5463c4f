/*
 * These tests run the page's commands through a CommandHarness against a fake service and compare
 * replies, stored status and "vpn-status" broadcasts. Each case puts a status into the shared
 * state, decides what the service will say, and only then issues the call. The simple cases wait
 * for the reply at once. The concurrent ones start calls, hold the service's answer back, and act
 * or count while the calls are pending. The last two tests cover the start language taken from the
 * arguments and the reply that fills the first screen.
 */
#include "client/commands/status_core.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/commands/commands_testing.hpp"
#include "client/commands/status_commands.hpp"
#include "client/polls.hpp"

namespace tvx::client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::CommandHarness;
using testing::ServiceModel;
using Json = json::OrderedJson;

// The whole reply after a lost tunnel. It is compared as text, so the order of the keys and the
// explicit nulls count too. Server and connect time are cleared, and the notice is what remains to
// tell of the drop.
const char* kDropped = R"({"phase":"disconnected","serverId":null,"serverName":null,"connectedAt":null,"notice":"dropped","blocked":false})";

// One starting point and the single get_status reply it must lead to.
struct Row {
  const char* what;
  VpnStatus before;
  const char* service;  // its state; nullptr: not running
  bool service_blocked;
  std::optional<std::string> last_server;
  const char* after;
  // Number of "vpn-status" broadcasts expected from the first call: 1 when the status changes in
  // any field, 0 when it stays equal.
  int events;
};

TEST(StatusCore, BringsTheStatusInLineWithTheTunnel) {
  // The connect time 5 makes a kept value recognisable: a tunnel that is still up must reply 5
  // again, whereas a tunnel taken over from the service replies null because its start is unknown.
  const VpnStatus shown{.phase = VpnPhase::connected, .server_id = "p-198.18.0.10", .server_name = "Germany", .connected_at = 5};
  // Differs from `shown` in the notice alone. A tunnel that is up clears the notice, and that one
  // field is enough to cause a broadcast.
  VpnStatus shown_dropped = shown;
  shown_dropped.notice = "dropped";
  const Row rows[] = {
      {"connected, still up", shown, "connected", false, std::nullopt,
       R"({"phase":"connected","serverId":"p-198.18.0.10","serverName":"Germany","connectedAt":5,"notice":null,"blocked":false})", 0},
      {"connected with a notice, still up", shown_dropped, "connected", false, std::nullopt,
       R"({"phase":"connected","serverId":"p-198.18.0.10","serverName":"Germany","connectedAt":5,"notice":null,"blocked":false})", 1},
      {"connected, the tunnel dropped", shown, "disconnected", false, std::nullopt, kDropped, 1},
      {"connected, dropped with the kill switch holding", shown, "disconnected", true, std::nullopt,
       R"({"phase":"disconnected","serverId":null,"serverName":null,"connectedAt":null,"notice":"dropped","blocked":true})", 1},
      {"connected, the service is gone", shown, nullptr, false, std::nullopt, kDropped, 1},
      {"disconnected, a tunnel of a known server is up", VpnStatus{}, "connected", false, "p-198.18.0.10",
       R"({"phase":"connected","serverId":"p-198.18.0.10","serverName":"Germany","connectedAt":null,"notice":null,"blocked":false})", 1},
      {"disconnected, a tunnel of an unknown server is up", VpnStatus{.notice = "dropped"}, "connected", false, "p-gone",
       R"({"phase":"connected","serverId":null,"serverName":"VPN","connectedAt":null,"notice":null,"blocked":false})", 1},
      {"disconnected, no server remembered", VpnStatus{}, "connected", false, std::nullopt,
       R"({"phase":"connected","serverId":null,"serverName":"VPN","connectedAt":null,"notice":null,"blocked":false})", 1},
      {"disconnected, the service starts blocking", VpnStatus{.notice = "dropped"}, "disconnected", true, std::nullopt,
       R"({"phase":"disconnected","serverId":null,"serverName":null,"connectedAt":null,"notice":"dropped","blocked":true})", 1},
      {"disconnected, blocking ends", VpnStatus{.blocked = true}, "disconnected", false, std::nullopt,
       R"({"phase":"disconnected","serverId":null,"serverName":null,"connectedAt":null,"notice":null,"blocked":false})", 1},
      {"disconnected, nothing new", VpnStatus{}, "disconnected", false, std::nullopt,
       R"({"phase":"disconnected","serverId":null,"serverName":null,"connectedAt":null,"notice":null,"blocked":false})", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ServiceModel service;
    // For a row without a service the model still gets a valid state, but the harness is never
    // connected to it. The stopped service is what the command meets, and it must count as a
    // dropped tunnel.
    service.set(row.service ? row.service : "disconnected", row.service_blocked);
    CommandHarness h;
    h.sign_in_premium();
    if (row.service) h.pipe = service.fake.pipe();
    else h.stop_service();
    *h.state->status.lock() = row.before;
    // The lock taken here ends with the statement, so the test holds none when the command runs
    // and reads the same settings.
    h.state->config.lock()->last_server_id = row.last_server;
    auto reply = h.call("get_status");
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::write_compact(*reply), row.after);
    // Must stop the test on a mismatch, since the line below takes the first payload and would
    // otherwise index an empty list.
    ASSERT_EQ(h.shell.payloads("vpn-status").size(), static_cast<std::size_t>(row.events));
    if (row.events) {
      // The broadcast carries the same JSON as the reply, so a page may take its status from
      // either.
      EXPECT_EQ(h.shell.payloads("vpn-status")[0], *reply);
    }
    // A second look finds nothing to change.
    h.shell.clear();
    // Reading does not use up the notice: after a drop the second reply still says "dropped", as
    // the status stays disconnected and equal.
    EXPECT_EQ(h.call("get_status"), reply);
    EXPECT_THAT(h.shell.events(), IsEmpty());
  }
}

// While an action is under way its own code owns the status. An answer from the service would
// describe a half-finished change and could turn "connecting" into a drop.
TEST(StatusCore, LeavesAnActionUnderWayAloneWithoutAskingTheService) {
  for (VpnPhase phase : {VpnPhase::connecting, VpnPhase::disconnecting}) {
    ServiceModel service;
    CommandHarness h;
    h.sign_in_premium();
    h.pipe = service.fake.pipe();
    *h.state->status.lock() = VpnStatus{.phase = phase, .server_id = "p-198.18.0.10", .server_name = "Germany"};
    const VpnStatus before = h.state->status.copy();
    auto reply = h.call("get_status");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, vpn_status_json(before));
    // The equal reply alone would not show this: the empty request list proves that the phase is
    // looked at before the service is asked.
    EXPECT_THAT(service.fake.requests(), IsEmpty());
    EXPECT_THAT(h.shell.events(), IsEmpty());
  }
}

// The service answers slowly; while it does, another writer completes its change. The answer
// describes the tunnel from before that change and must not be applied over it.
TEST(StatusCore, AChangeMadeWhileTheServiceAnswersWins) {
  // `before` is the status when the question goes out, `service_says` the outdated answer, and
  // `meanwhile` what the other writer leaves behind and what must survive.
  struct Race {
    const char* what;
    VpnStatus before;
    const char* service_says;
    VpnStatus meanwhile;
  };
  const VpnStatus connected{.phase = VpnPhase::connected, .server_id = "p-198.18.0.10", .server_name = "Germany", .connected_at = 7};
  // The third race begins and ends with equal values, so comparing the status before and after the
  // question cannot reveal the change. Applying "disconnected" there would report a fresh
  // connection as dropped, so a refresh has to notice the writes themselves.
  const Race races[] = {
      {"a connect completes", VpnStatus{}, "disconnected", connected},
      {"a disconnect completes", connected, "connected", VpnStatus{}},
      {"a disconnect and a new connect end where they began", connected, "disconnected", connected},
  };
  for (const auto& race : races) {
    SCOPED_TRACE(race.what);
    ServiceModel service;
    service.set(race.service_says);
    // Leaves 300 ms between the question and the answer, in which the two writes below have to
    // land.
    service.status_hold_ms = 300;
    CommandHarness h;
    h.sign_in_premium();
    h.pipe = service.fake.pipe();
    *h.state->status.lock() = race.before;
    std::atomic<bool> asked{false};
    // Set on the fake service's side and read by the test's loop, hence atomic.
    service.on_status = [&] { asked = true; };
    auto refresh = h.start("get_status");
    // Waits, for 2000 rounds of at least 1 ms, until the request has arrived. Writing sooner could
    // change the status before the refresh has looked at it, and then there would be no race to
    // test.
    for (int i = 0; i < 2000 && !asked; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(asked);
    // The other writer's change (its events are its own business).
    *h.state->status.lock() = VpnStatus{.phase = VpnPhase::connecting};
    *h.state->status.lock() = race.meanwhile;
    auto reply = refresh.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, vpn_status_json(race.meanwhile));
    EXPECT_EQ(h.state->status.copy(), race.meanwhile);
    // The test writes the status directly, without a broadcast, so an event here could only come
    // from the refresh applying its outdated answer.
    EXPECT_THAT(h.shell.events(), IsEmpty());
  }
}

// The 100 ms hold lets the second call arrive while the first is waiting. Both must reply with the
// drop, but only one change from connected to disconnected happens, so one event is due.
TEST(StatusCore, TwoRefreshesAnnounceADropOnce) {
  ServiceModel service;
  service.set("disconnected");
  service.status_hold_ms = 100;
  CommandHarness h;
  h.sign_in_premium();
  h.pipe = service.fake.pipe();
  *h.state->status.lock() = VpnStatus{.phase = VpnPhase::connected, .server_name = "Germany"};
  auto first = h.start("get_status");
  auto second = h.start("get_status");
  EXPECT_EQ(first.text(), std::string("ok ") + kDropped);
  EXPECT_EQ(second.text(), std::string("ok ") + kDropped);
  EXPECT_EQ(h.shell.payloads("vpn-status").size(), 1u);
}

// The service holds its answer: the page's next polls join the one still waiting instead of
// queuing requests of their own, and all get its answer.
TEST(StatusCore, PollsStillWaitingAreJoined) {
  // The two polls are joined separately, each through its own JoinedCall, so each is tried with a
  // fresh harness.
  for (const char* poll : {"get_status", "traffic"}) {
    SCOPED_TRACE(poll);
    ServiceModel service;
    service.set("connected");
    std::atomic<bool> release{false};
    // Keeps the request open until the test releases it. The bound of 10,000 rounds lets a failing
    // test end instead of hanging.
    service.on_status = [&] {
      for (int i = 0; i < 10'000 && !release; ++i) std::this_thread::sleep_for(1ms);
    };
    CommandHarness h;
    h.sign_in_premium();
    h.pipe = service.fake.pipe();
    *h.state->status.lock() = VpnStatus{.phase = VpnPhase::connected, .server_name = "Germany"};
    std::vector<testing::Answer> answers;
    for (int i = 0; i < 3; ++i) answers.push_back(h.start(poll));
    JoinedCall<VpnStatus>& status = h.state->polls->status;
    JoinedCall<std::optional<TrafficCounters>>& traffic = h.state->polls->traffic;
    // Counts the calls that joined a waiting one, without the call that started it: three polls
    // give 2.
    auto joined = [&] { return std::string_view(poll) == "traffic" ? traffic.joined() : status.joined(); };
    // The release must come after both joins. A poll that started after the answer would find
    // nothing to join and send a second request.
    for (int i = 0; i < 10'000 && joined() < 2; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(joined(), 2u);
    release = true;
    const std::string first = answers[0].text();
    EXPECT_EQ(answers[1].text(), first);
    EXPECT_EQ(answers[2].text(), first);
    EXPECT_EQ(service.fake.requests().size(), 1u) << "one status request for the three polls";
    // Once the answers are out nothing is left to join, so a later poll asks the service anew.
    EXPECT_EQ(joined(), 0u);
  }
}

// The first argument that begins with "--lang=" settles the matter even when its value is
// unusable: "--lang=de" followed by "--lang=ru" gives no language. The value must be exactly "ru"
// or "en", so "RU", "en-US" and "ru " with a trailing space give none.
TEST(StartLang, TheFirstLangArgumentDecides) {
  using Args = std::vector<std::string>;
  const std::pair<Args, std::optional<std::string>> cases[] = {
      {{"tunvexor", "--lang=ru"}, "ru"},
      {{"tunvexor", "--lang=en"}, "en"},
      {{"tunvexor", "--updated", "--lang=ru", "--reconnect"}, "ru"},
      {{"tunvexor", "--lang=RU"}, std::nullopt},
      {{"tunvexor", "--lang=de"}, std::nullopt},
      {{"tunvexor", "--lang=en-US"}, std::nullopt},
      {{"tunvexor", "--lang="}, std::nullopt},
      {{"tunvexor", "--lang=ru "}, std::nullopt},
      {{"tunvexor", "--lang=de", "--lang=ru"}, std::nullopt},
      {{"tunvexor", "-lang=ru", "--lang", "ru", "--langru"}, std::nullopt},
      {{"tunvexor"}, std::nullopt},
      {{"--lang=ru"}, "ru"},  // the program's path is looked at too
      {{}, std::nullopt},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(start_lang(args), expected) << ::testing::PrintToString(args);
  }
}

TEST(Bootstrap, RepliesWhatTheFirstScreenNeeds) {
  ServiceModel service;
  CommandHarness h;
  h.sign_in_premium();
  h.pipe = service.fake.pipe();
  h.args = {"/usr/bin/tunvexor", "--lang=ru"};
  h.state->config.lock()->account_number = "1234567890123456";
  auto reply = h.call("bootstrap");
  ASSERT_TRUE(reply);
  std::vector<std::string> keys;
  // The JSON keeps its keys in insertion order, so the check below covers the order as well as the
  // set of keys.
  for (const auto& [k, v] : reply->items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("version", "platform", "servers", "status", "account", "startLang"));
  EXPECT_EQ((*reply)["version"], "1.1.15");
  EXPECT_EQ((*reply)["platform"], "windows");
  EXPECT_EQ(json::write_compact((*reply)["servers"]),
            R"([{"id":"p-198.18.0.10","name":"Germany S1","country":"Germany","countryCode":"de","city":null,"endpoint":"198.18.0.10","source":"premium"}])");
  EXPECT_EQ((*reply)["status"]["phase"], "disconnected");
  EXPECT_EQ((*reply)["account"]["number"], "1234567890123456");
  EXPECT_EQ((*reply)["account"]["online"], true) << "built from the stored settings, no backend asked";
  EXPECT_EQ((*reply)["account"]["premium"], true);
  EXPECT_EQ((*reply)["startLang"], "ru");

  // The same harness is asked again with an empty server list and no language argument: the list
  // must become "[]" rather than null, and the start language null.
  h.state->servers.lock()->servers.clear();
  h.args = {"tunvexor"};
  reply = h.call("bootstrap");
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::write_compact((*reply)["servers"]), "[]");
  EXPECT_TRUE((*reply)["startLang"].is_null());
}

}  // namespace
}  // namespace tvx::client
