// The status core's background account sync against the fake HTTPS backend, on a clock the test
// sets: at most once every 300 seconds, only while a passed plan end is stored and the tunnel is
// shown connected.
#include <gtest/gtest.h>

#include "base/http.hpp"
#include "client/api.hpp"
#include "client/commands/commands_testing.hpp"
#include "support/fake_backend.hpp"

namespace tvx::client {
namespace {

using namespace std::chrono_literals;
using testing::kTestNow;

class BackgroundSync : public ::testing::Test {
 protected:
  BackgroundSync() {
    // The backend is out of order: nothing is stored, so the plan end stays passed.
    backend.on("GET", "/v1/account", {.status = 500, .body = R"({"message":"down"})"});
    service.set("connected");
    h.sign_in_premium();
    h.pipe = service.fake.pipe();
    h.state->http = std::make_shared<http::Client>(backend_client_options(backend.ca_file()));
    auto c = h.state->config.lock();
    c->api_base = backend.base();
    c->account_number = "1111222233334444";
    c->device_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    c->premium_until = kTestNow;
  }
  std::size_t syncs() const {
    std::size_t n = 0;
    for (const auto& r : backend.requests()) {
      if (r.path == "/v1/account") ++n;
    }
    return n;
  }
  // A status poll at `at`; then the syncs seen, once every sync started so far has arrived. The
  // status core notes the time of each sync it starts before it answers the poll, so a poll that
  // noted none started none, and there is nothing to wait for.
  std::size_t poll_at(std::uint64_t at) {
    const std::uint64_t noted = h.state->last_background_sync.load();
    h.now = at;
    EXPECT_TRUE(h.call("get_status"));
    if (h.state->last_background_sync.load() != noted) ++started_;
    EXPECT_TRUE(backend.wait_for_requests(started_, 10s));
    return syncs();
  }

  test::FakeBackend backend;
  testing::ServiceModel service;
  testing::CommandHarness h;
  std::size_t started_ = 0;
};

TEST_F(BackgroundSync, RunsAtMostOnceEveryFiveMinutesOfTheWallClock) {
  *h.state->status.lock() = VpnStatus{.phase = VpnPhase::connected, .server_name = "Germany"};
  const std::pair<std::uint64_t, std::size_t> polls[] = {
      {kTestNow, 1},        // the plan end is this second: passed; the first due poll syncs at once
      {kTestNow + 4, 1},    {kTestNow + 299, 1},
      {kTestNow + 300, 2},  {kTestNow + 301, 2},
      {kTestNow + 100, 2},  // the clock set back before the last sync: nothing until it passes it again
      {kTestNow + 599, 2},  {kTestNow + 600, 3},
  };
  for (const auto& [at, expected] : polls) EXPECT_EQ(poll_at(at), expected) << "at +" << at - kTestNow;
}

TEST_F(BackgroundSync, NeedsAPassedPlanEndWhileConnected) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> plan_end;
    VpnPhase phase;
  } cases[] = {
      {"no plan end", std::nullopt, VpnPhase::connected},
      {"plan end ahead", kTestNow + 1, VpnPhase::connected},
      {"disconnected", kTestNow - 10, VpnPhase::disconnected},
      {"connecting", kTestNow - 10, VpnPhase::connecting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    h.state->config.lock()->premium_until = c.plan_end;
    service.set(c.phase == VpnPhase::connected ? "connected" : "disconnected");
    *h.state->status.lock() = VpnStatus{.phase = c.phase};
    EXPECT_EQ(poll_at(kTestNow), 0u);
  }
}

}  // namespace
}  // namespace tvx::client
