// The traffic command through the dispatcher against the real service with a real tunnel: the
// engine's counters while connected, null before and after.
#include <gtest/gtest.h>

#include "client/commands/commands_testing.hpp"
#include "client/vpn.hpp"
#include "platform/ras.hpp"
#include "support/tunnel_fixture.hpp"

namespace tvx {
namespace {

using namespace std::chrono_literals;

class TrafficCommand : public test::TunnelFixture {
 protected:
  client::AppHandle app() {
    client::AppHandle a = harness_.app();
    a.vpn = {.pipe = {.path = service->socket_path()}, .ras = &ras_};
    a.vpn.poll_interval = 100ms;
    return a;
  }
  std::string traffic() { return client::testing::invoke_and_wait(app(), harness_.runtime.executor(), "traffic"); }
  // {"rx","tx"} as numbers, or none.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> counters() {
    const std::string answer = traffic();
    if (!answer.starts_with("ok {")) return std::nullopt;
    auto v = client::testing::args_of(answer.substr(3));
    EXPECT_EQ(answer, "ok " + json::write_compact(json::OrderedJson{{"rx", v["rx"]}, {"tx", v["tx"]}}));
    return std::pair{v["rx"].get<std::uint64_t>(), v["tx"].get<std::uint64_t>()};
  }

  platform::RasModel ras_;
  client::testing::CommandHarness harness_;
};

TEST_F(TrafficCommand, CountersWhileConnectedNullOtherwise) {
  EXPECT_EQ(traffic(), "ok null");
  std::atomic<bool> cancel = false;
  const client::VpnSteps steps = app().vpn;
  auto done = client::connect_vpn({.config = client_config(), .username = "alice", .password = "secret"}, cancel, steps);
  ASSERT_TRUE(done) << done.error().message << service->log();

  // The engine writes its status file every second; wait for the first counters.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> first;
  for (int i = 0; i < 50 && !first; ++i) {
    first = counters();
    if (!first) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(first) << traffic();
  for (int i = 0; i < 20; ++i) (void)probe_server(test::TUNNEL_SERVER_IP);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> later;
  for (int i = 0; i < 50; ++i) {
    later = counters();
    if (later && later->first > first->first && later->second > first->second) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(later);
  EXPECT_GT(later->first, first->first);
  EXPECT_GT(later->second, first->second);

  client::disconnect_vpn(steps);
  EXPECT_EQ(traffic(), "ok null");
}

}  // namespace
}  // namespace tvx
