/*
 * Runs the two protection commands through the command harness against a model of the service, and
 * compares three places: the reply, the saved config file and the requests the service received.
 * The fixture signs in and connects the harness to the model's pipe, so whatever a command sends
 * can be read back from the model. The last test holds one call inside the service while a second
 * one starts, to check the order in which calls save and send.
 */
#include "client/commands/protection_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/commands/commands_testing.hpp"
#include "client/settings.hpp"

namespace tvx::client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::CommandHarness;
using testing::ServiceModel;
using Json = json::OrderedJson;

class ProtectionCommands : public ::testing::Test {
 protected:
  ProtectionCommands() {
    h.sign_in_premium();
    h.pipe = service.fake.pipe();
  }
  std::vector<std::string> protects() const {
    std::vector<std::string> out;
    for (const auto& r : service.fake.requests()) {
      // Keeps the protect requests alone, since the commands also send status queries that would
      // otherwise be counted.
      if (r.find("\"protect\"") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // Declared before the harness and so destroyed after it: the harness holds a pipe taken from
  // this model.
  ServiceModel service;
  CommandHarness h;
};

TEST_F(ProtectionCommands, AnEmptyCallSavesAndSendsNothingElse) {
  auto reply = h.call("set_protection", Json::object());
  ASSERT_TRUE(reply);
  // The reply shows the kill switch as on although none is stored: an unset choice reads as true
  // here, and the config keeps nullopt, as checked below.
  EXPECT_EQ(json::write_compact(*reply),
            R"({"killSwitch":true,"blockAds":false,"active":{"blocked":false,"killSwitch":false,"ipv6Guard":false,"blockAds":false,"adsBlocked":0}})");
  EXPECT_TRUE(std::filesystem::exists(h.dir / "config.json")) << "written on every call";
  EXPECT_EQ(read_config(h.state->settings_files), h.state->config.copy());
  EXPECT_EQ(h.state->config.lock()->kill_switch, std::nullopt);
  EXPECT_THAT(protects(), IsEmpty());

  // An explicit null counts as an absent argument, so the reply is the same as for the empty call.
  auto nulls = h.call("set_protection", Json{{"killSwitch", nullptr}, {"blockAds", nullptr}});
  EXPECT_EQ(nulls, reply);
  EXPECT_THAT(protects(), IsEmpty());
}

TEST_F(ProtectionCommands, AKillSwitchIsSavedExplicitlyAndSentEvenWhenUnchanged) {
  auto off = h.call("set_protection", Json{{"killSwitch", false}});
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["killSwitch"], false);
  EXPECT_EQ(read_config(h.state->settings_files).kill_switch, false);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(h.call("set_protection", Json{{"killSwitch", true}}));
  EXPECT_EQ(read_config(h.state->settings_files).kill_switch, true);
  // One request per call, in call order. The second `true` is sent again although the stored value
  // is already true.
  EXPECT_THAT(protects(), ElementsAre(R"({"cmd":"protect","kill_switch":false})", R"({"cmd":"protect","kill_switch":true})",
                                      R"({"cmd":"protect","kill_switch":true})"));

  auto ads = h.call("set_protection", Json{{"blockAds", true}});
  ASSERT_TRUE(ads);
  EXPECT_EQ((*ads)["blockAds"], true);
  EXPECT_EQ((*ads)["active"]["blockAds"], false) << "the service learns it with the next connect";
  // Still the three requests from before: ad blocking alone sends no protect.
  EXPECT_EQ(protects().size(), 3u);
}

TEST_F(ProtectionCommands, ABadValueChangesNothing) {
  for (Json bad : {Json("true"), Json(1), Json::array()}) {
    // The valid blockAds comes with a bad killSwitch, to show that neither is applied when one is
    // refused.
    auto reply = h.call("set_protection", Json{{"blockAds", true}, {"killSwitch", bad}});
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().is_string());
  }
  EXPECT_FALSE(std::filesystem::exists(h.dir / "config.json"));
  EXPECT_FALSE(h.state->config.lock()->block_ads);
  // No request at all, so the refusal comes before the status refresh too.
  EXPECT_THAT(service.fake.requests(), IsEmpty());
}

TEST_F(ProtectionCommands, TheStatusIsRefreshedWithTheServicesBlock) {
  service.set("disconnected", true);
  auto reply = h.call("set_protection", Json{{"killSwitch", true}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["active"]["blocked"], true);
  EXPECT_TRUE(h.state->status.copy().blocked);
  // The kept status goes from not blocked to blocked while disconnected, which is a change to
  // announce, and it is announced once.
  EXPECT_EQ(h.shell.payloads("vpn-status").size(), 1u);
}

TEST_F(ProtectionCommands, WithTheServiceStoppedActiveIsNull) {
  h.stop_service();
  // The set call must come first: it stores `false`, which the get call then reads, so both give
  // the same text. The failed contact with the service is not an error for either command.
  for (const char* command : {"set_protection", "get_protection"}) {
    auto reply = h.call(command, Json{{"killSwitch", false}});
    ASSERT_TRUE(reply) << command;
    EXPECT_EQ(json::write_compact(*reply), R"({"killSwitch":false,"blockAds":false,"active":null})");
  }
  EXPECT_EQ(read_config(h.state->settings_files).kill_switch, false);
}

TEST_F(ProtectionCommands, GetProtectionChangesNothing) {
  auto reply = h.call("get_protection");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["killSwitch"], true);
  EXPECT_FALSE(std::filesystem::exists(h.dir / "config.json"));
  // The reply needs one live query, and that is the only thing sent.
  EXPECT_THAT(service.fake.commands(), ElementsAre("status"));
  EXPECT_THAT(h.shell.events(), IsEmpty());
}

// Two calls racing: the service holds the first call's protect before it takes effect until the
// second call's protect has (or for a second, which it must wait out when the second call waits
// for the first). Whatever order the calls take, the kill switch the service took last is the one
// saved last.
TEST_F(ProtectionCommands, ConcurrentCallsLeaveTheSavedAndTheSentValueEqual) {
  std::atomic<int> arrived{0};
  service.on_protect = [&] {
    // The post-increment gives 0 to the first protect alone, so later ones go through without
    // waiting.
    if (arrived++ != 0) return;
    for (int i = 0; i < 1000 && service.protects_applied == 0; ++i) std::this_thread::sleep_for(1ms);
  };
  auto first = h.start("set_protection", Json{{"killSwitch", true}});
  // The second call may start only once the first is held in the service. This fixes the order, so
  // `false` is the value expected at the end. The wait gives up after about ten seconds.
  for (int i = 0; i < 10'000 && arrived == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(arrived, 1) << "the first call's protect reached the service";
  auto second = h.start("set_protection", Json{{"killSwitch", false}});
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  EXPECT_EQ(service.protects_applied, 2);
  EXPECT_EQ(read_config(h.state->settings_files).kill_switch, false);
  EXPECT_EQ(service.kill_switch(), false) << "the service took the first call's value after the second's";
}

}  // namespace
}  // namespace tvx::client
