/*
 * Drives connecting, disconnecting and the connected check against a fake service and a Remote
 * Access model, and compares outcomes, requests and hang-ups. A connect is expected to check the
 * service's status, hang up the own Remote Access connection, send the connect request and then
 * poll the status until an outcome is known. The large table runs this on a virtual clock, so long
 * waits cost no real time. The later tests cover the request's content, a reply that never comes
 * in time, an absent service, and the order of steps in a disconnect.
 */
#include "client/vpn.hpp"

#include <gtest/gtest.h>

#include "client/fake_service_testing.hpp"

namespace tvx::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeService;
using testing::status_reply;
using Strings = std::vector<std::string>;

// Has two sources: the service's own "engine_missing" or "no_adapter", and a pipe exchange that
// fails, since a service that cannot be reached is reported to the user in the same way.
const ConnectError kMissing{"The VPN component is missing. Please reinstall Tunvexor.", "engine_missing"};
const ConnectError kGeneric{"Could not connect. Try again or choose another country.", "failed"};
const ConnectError kBadConfig{"Could not prepare the connection. Choose another country.", "failed"};
const ConnectError kAuth{"The server did not accept the sign-in. Refresh your account status and try again.",
                         "auth_failed"};
const ConnectError kTimeout{"The server is not responding. Choose another country.", "timeout"};
const ConnectError kCancelled{.message = "Connection cancelled", .cancelled = true};

// Codes are compared exactly. Another case, a trailing space, an unknown code or no code at all
// falls back to the generic message.
TEST(MapServiceError, Table) {
  EXPECT_EQ(map_service_error(std::nullopt), kGeneric);
  EXPECT_EQ(map_service_error("engine_missing"), kMissing);
  EXPECT_EQ(map_service_error("no_adapter"), kMissing);
  EXPECT_EQ(map_service_error("bad_config"), kBadConfig);
  EXPECT_EQ(map_service_error("auth_failed"), kAuth);
  for (const char* other : {"", "failed", "dropped", "Auth_Failed", "engine_missing ", "bad_request"}) {
    EXPECT_EQ(map_service_error(other), kGeneric) << other;
  }
}

// Records when the hang-up happened relative to the service's requests.
class RecordingRas : public platform::RasModel {
 public:
  // `fake` must outlive this object; null means that the test has no service, and the count is
  // then 0. The "Work VPN" entry is there to show that a foreign connection is left alone.
  explicit RecordingRas(const FakeService* fake) : fake_(fake) {
    add({.handle = "own", .entry_name = "TUNVEXOR"});
    add({.handle = "other", .entry_name = "Work VPN"});
  }
  void hang_up(const platform::RasHandle& handle, Clock::time_point deadline) override {
    // Counted before the hang-up itself, so the number tells which requests came earlier: 1 means
    // after the status check and before the connect request.
    requests_at_hang_up.push_back(fake_ ? fake_->requests().size() : 0);
    RasModel::hang_up(handle, deadline);
  }
  std::vector<std::size_t> requests_at_hang_up;

 private:
  const FakeService* fake_;
};

// A connect against a fake service: the status before the request, the connect reply, then one
// reply per polling pass (the last one repeats). Runs on a virtual clock that the pauses advance.
struct Scenario {
  const char* name;
  FakeReply connect_reply;
  // May be empty only where polling is never reached, because the handler picks an entry by
  // limiting the index to size() - 1.
  std::vector<FakeReply> polls;
  std::optional<std::size_t> cancel_at_poll;  // set the flag while serving this poll (0: with the connect reply)
  std::expected<void, ConnectError> result;
  Strings commands;
  std::size_t pauses;
};

FakeReply reply(std::string_view state, std::optional<std::string> error = std::nullopt) {
  return {.bytes = status_reply(state, std::move(error))};
}

// The commands expected for a number of polls. For example, connect_then(2, true) gives status,
// connect, status, status, disconnect; the first status is the check before the connect.
Strings connect_then(std::size_t polls, bool disconnect) {
  Strings out{"status", "connect"};
  out.insert(out.end(), polls, "status");
  if (disconnect) out.push_back("disconnect");
  return out;
}

// A closing disconnect is expected where the client gives up while the service may still be
// working: a cancel, the time limit, or "auth_failed" reported during "connecting". When the
// service itself reports "failed" or "disconnected", or no longer answers a poll, none is sent.
TEST(ConnectVpn, OutcomeTable) {
  // A reply without bytes makes the exchange fail, as if the service had gone away.
  const FakeReply closed{};
  const Scenario scenarios[] = {
      {"connected at the first poll", reply("connecting"), {reply("connected")}, {}, {}, connect_then(1, false), 0},
      {"connected after two pauses", reply("connecting"), {reply("connecting"), reply(""), reply("connected")}, {}, {},
       connect_then(3, false), 2},
      {"refused: bad_config", reply("failed", "bad_config"), {}, {}, std::unexpected(kBadConfig), connect_then(0, false), 0},
      {"refused without a word", reply("failed"), {}, {}, std::unexpected(kGeneric), connect_then(0, false), 0},
      {"refused: engine_missing", reply("failed", "engine_missing"), {}, {}, std::unexpected(kMissing),
       connect_then(0, false), 0},
      {"ok false but not failed goes on", {.bytes = R"({"ok":false,"state":"connecting"})"}, {reply("connected")}, {}, {},
       connect_then(1, false), 0},
      {"connect exchange fails", closed, {}, {}, std::unexpected(kMissing), connect_then(0, false), 0},
      {"auth_failed while connecting", reply("connecting"), {reply("connecting"), reply("connecting", "auth_failed")}, {},
       std::unexpected(kAuth), connect_then(2, true), 1},
      {"auth_failed with failed", reply("connecting"), {reply("failed", "auth_failed")}, {}, std::unexpected(kAuth),
       connect_then(1, false), 0},
      {"failed with another case", reply("connecting"), {reply("failed", "AUTH_FAILED")}, {}, std::unexpected(kGeneric),
       connect_then(1, false), 0},
      {"failed no_adapter", reply("connecting"), {reply("failed", "no_adapter")}, {}, std::unexpected(kMissing),
       connect_then(1, false), 0},
      {"disconnected without a word", reply("connecting"), {reply("disconnected")}, {}, std::unexpected(kGeneric),
       connect_then(1, false), 0},
      {"dropped", reply("connecting"), {reply("disconnected", "dropped")}, {}, std::unexpected(kGeneric),
       connect_then(1, false), 0},
      {"service gone while polling", reply("connecting"), {reply("connecting"), closed}, {}, std::unexpected(kMissing),
       connect_then(2, false), 1},
      {"cancelled before the first poll", reply("connecting"), {reply("connected")}, 0, std::unexpected(kCancelled),
       connect_then(0, true), 0},
      {"cancelled while polling", reply("connecting"), {reply("connecting")}, 3, std::unexpected(kCancelled),
       connect_then(3, true), 3},
      // The real pause and limit: 200 passes in 60 s, the 201st gives up.
      {"time-out", reply("connecting"), {{.bytes = R"({"ok":true})"}}, {}, std::unexpected(kTimeout),
       connect_then(200, true), 200},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    std::atomic<bool> cancel{false};
    std::size_t polls = 0;
    // Tells the status check before the connect from the polls after it, as both send the same
    // command. Without it the check would use up the first poll reply.
    bool connected_seen = false;
    FakeService fake([&](const std::string& request, std::size_t) -> FakeReply {
      auto cmd = json::read_strict(request).value_or(nullptr).value("cmd", "");
      if (cmd == "connect") {
        connected_seen = true;
        // Set before the connect reply is returned, so the client finds the flag before its first
        // poll and never sees the "connected" that is waiting there.
        if (s.cancel_at_poll == 0U) cancel = true;
        return s.connect_reply;
      }
      if (cmd == "status" && connected_seen) {
        std::size_t i = polls++;
        // Polls count from 1 here. With 3, the flag is set during the third poll, whose
        // "connecting" is still handled and followed by the third pause; only then is the cancel
        // seen, which gives 3 polls and 3 pauses.
        if (s.cancel_at_poll == i + 1) cancel = true;
        return s.polls[std::min(i, s.polls.size() - 1)];
      }
      return reply("disconnected");
    });
    fake.start();
    RecordingRas ras(&fake);

    // The virtual clock moves only in `sleep` below, so the elapsed time depends on the number of
    // pauses and not on the speed of the machine.
    auto t = std::chrono::steady_clock::time_point{};
    std::size_t pauses = 0;
    VpnSteps steps{.pipe = fake.pipe(), .ras = &ras};
    ASSERT_EQ(steps.poll_interval, 300ms);
    ASSERT_EQ(steps.time_limit, 59s);
    steps.now = [&] { return t; };
    steps.sleep = [&](std::chrono::milliseconds d) {
      ++pauses;
      t += d;
    };

    ConnectParams params{.config = "client\n", .username = "u", .password = "p", .kill_switch = true, .block_ads = false};
    EXPECT_EQ(connect_vpn(params, cancel, steps), s.result);
    EXPECT_EQ(fake.commands(), s.commands);
    EXPECT_EQ(pauses, s.pauses);
    // The own connection went down after the status check and before the connect request.
    EXPECT_EQ(ras.hang_ups(), Strings{"own"});
    EXPECT_EQ(ras.requests_at_hang_up, std::vector<std::size_t>{1});
    EXPECT_FALSE(cancel.load() && !s.cancel_at_poll);  // only read, never written
  }
}

TEST(ConnectVpn, RequestCarriesTheParameters) {
  // Requests are numbered from 0: the status check, the connect, then the first poll. Answering
  // "connected" at number 2 ends the connect without a pause, so the real clock and sleep do no
  // harm here.
  FakeService fake([](const std::string&, std::size_t i) { return i == 2 ? reply("connected") : reply("connecting"); });
  fake.start();
  platform::RasModel ras;
  std::atomic<bool> cancel{false};
  ConnectParams params{.config = "remote h 80 udp\n", .username = "user", .password = "pw", .kill_switch = false,
                       .block_ads = true};
  ASSERT_TRUE(connect_vpn(params, cancel, {.pipe = fake.pipe(), .ras = &ras}));
  // Request 1 is the connect. The whole text is compared, so the keys must stand in alphabetical
  // order and the line feed in the config must be escaped.
  EXPECT_EQ(fake.requests()[1],
            R"({"block_ads":true,"cmd":"connect","config":"remote h 80 udp\n","kill_switch":false,"password":"pw","username":"user"})");
}

// A request that was sent but not answered in time may still have started the engine, so a
// disconnect follows. This differs from the table's closed exchange, after which nothing more is
// sent.
TEST(ConnectVpn, UnansweredConnectRequestIsFollowedByADisconnect) {
  FakeService fake([](const std::string& request, std::size_t) -> FakeReply {
    // The quotes around the word keep this from matching "disconnect", which must be answered at
    // once.
    if (request.find("\"connect\"") != std::string::npos) return {.bytes = status_reply("connecting"), .hold = 20s};
    return reply("disconnected");
  });
  fake.start();
  platform::RasModel ras;
  std::atomic<bool> cancel{false};
  VpnSteps steps{.pipe = fake.pipe(), .ras = &ras};
  // Far below the 20 s for which the reply is held, so the connect exchange runs out of time
  // quickly.
  steps.pipe.connect_limit = 200ms;
  EXPECT_EQ(connect_vpn({.config = "client\n"}, cancel, steps), std::unexpected(kMissing));
  EXPECT_EQ(fake.commands(), (Strings{"status", "connect", "disconnect"}));
}

TEST(ConnectVpn, NoServiceEndsAtOnceWithoutHangUp) {
  RecordingRas ras(nullptr);
  std::atomic<bool> cancel{false};
  int busy_pauses = 0;
  VpnSteps steps{.ras = &ras};
  steps.pipe.path = "/tmp/tvx-no-service-" + std::to_string(::getpid());
  steps.pipe.pause = [&](std::chrono::milliseconds) { ++busy_pauses; };
  EXPECT_EQ(connect_vpn({}, cancel, steps), std::unexpected(kMissing));
  // The hang-up waits for the status check to succeed; with no service to take over, an existing
  // own connection is left up.
  EXPECT_TRUE(ras.hang_ups().empty());
  // A missing pipe is final. The pause is meant for a busy pipe, so a call here would mean that
  // the client had waited for a service that is not there.
  EXPECT_EQ(busy_pauses, 0);
}

// The hang-up does not depend on the service: it happens after a good exchange, after a failed one
// and with no service at all. Here it follows the disconnect request, whereas a connect hangs up
// before its own request.
TEST(DisconnectVpn, RequestWhenTheServiceAnswersHangUpAlways) {
  {
    FakeService fake([](const std::string&, std::size_t) { return reply("connected"); });
    fake.start();
    RecordingRas ras(&fake);
    disconnect_vpn({.pipe = fake.pipe(), .ras = &ras});
    EXPECT_EQ(fake.commands(), (Strings{"status", "disconnect"}));
    EXPECT_EQ(ras.requests_at_hang_up, std::vector<std::size_t>{2});  // after the request
  }
  {
    // The status check succeeds and the disconnect that follows gets no answer.
    FakeService fake([](const std::string&, std::size_t i) { return i == 0 ? reply("disconnected") : FakeReply{}; });
    fake.start();
    RecordingRas ras(&fake);
    disconnect_vpn({.pipe = fake.pipe(), .ras = &ras});  // a failed disconnect exchange is dropped
    EXPECT_EQ(fake.commands(), (Strings{"status", "disconnect"}));
    EXPECT_EQ(ras.hang_ups(), Strings{"own"});
  }
  {
    RecordingRas ras(nullptr);
    VpnSteps steps{.ras = &ras};
    steps.pipe.path = "/tmp/tvx-no-service-" + std::to_string(::getpid());
    disconnect_vpn(steps);
    EXPECT_EQ(ras.hang_ups(), Strings{"own"});
  }
}

// Either source is enough. The service's "connected" settles it; with another state or no service,
// the own Remote Access connection decides, and it must be fully connected, not still dialling.
TEST(VpnIsConnected, ServiceThenRemoteAccess) {
  struct Case {
    const char* name;
    std::optional<std::string> state;  // none: no service
    std::optional<platform::RasConnState> own;
    bool connected;
  };
  const Case cases[] = {
      {"service connected", "connected", std::nullopt, true},
      {"service connecting, nothing else", "connecting", std::nullopt, false},
      {"service disconnected, own up", "disconnected", platform::RasConnState::connected, true},
      {"no service, own up", std::nullopt, platform::RasConnState::connected, true},
      {"no service, own dialling", std::nullopt, platform::RasConnState::connecting, false},
      {"no service, nothing", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::optional<FakeService> fake;
    VpnSteps steps;
    // Stays in force for the cases without a service; the others replace the pipe with the fake's.
    steps.pipe.path = "/tmp/tvx-no-service-" + std::to_string(::getpid());
    if (c.state) {
      fake.emplace([state = *c.state](const std::string&, std::size_t) { return reply(state); });
      fake->start();
      steps.pipe = fake->pipe();
    }
    platform::RasModel ras;
    if (c.own) ras.add({.handle = "own", .entry_name = "tunvexor", .state = *c.own});
    steps.ras = &ras;
    EXPECT_EQ(vpn_is_connected(steps), c.connected) << c.name;
  }
}

}  // namespace
}  // namespace tvx::client
