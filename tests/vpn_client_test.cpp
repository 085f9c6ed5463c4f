// The application's pipe client and VPN steps against the real service over its real socket.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <cstdlib>

#include "base/testing.hpp"
#include "client/fake_shell_testing.hpp"
#include "client/protection.hpp"
#include "client/service_client.hpp"
#include "client/state.hpp"
#include "client/vpn.hpp"
#include "client/vpn_status.hpp"
#include "support/service_process.hpp"

namespace tvx::testing {
namespace {

using namespace std::chrono_literals;
using client::ServicePipe;

// GoogleTest builds a new fixture object for each test, so every test gets its own service process
// and no state carries over from one to the next.
class VpnClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.wait_ready()) << service_.log(); }
  ServicePipe pipe() const {
    ServicePipe p;
    p.path = service_.socket_path();
    return p;
  }
  // The steps borrow a pointer to the fixture's ras_, so they must not outlive the test. The short
  // poll and the two second limit let a step that never succeeds end quickly.
  client::VpnSteps steps() {
    client::VpnSteps s{.pipe = pipe(), .ras = &ras_};
    s.poll_interval = 20ms;
    s.time_limit = 2s;
    return s;
  }
  ServiceProcess service_;
  platform::RasModel ras_;
};

TEST_F(VpnClient, QueriesBeforeAnyConnect) {
  auto state = client::query_service_state(pipe());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, "disconnected");
  EXPECT_EQ(state->error, std::nullopt);
  EXPECT_EQ(client::query_protection_status(pipe()), client::ProtectionStatus{});
  EXPECT_EQ(client::query_traffic(pipe()), std::nullopt);
  // Sent while nothing is connected. The call's own outcome is not looked at; the query after it
  // shows that the service is still there and still disconnected.
  client::send_protect(false, pipe());
  EXPECT_EQ(client::query_service_state(pipe())->state, "disconnected");
  EXPECT_FALSE(client::vpn_is_connected(steps()));
}

TEST_F(VpnClient, ProtectionStateCarriesTheServicesLiveFlags) {
  tvx::testing::TempDir dir;
  auto state = client::load_app_state(nullptr, {dir.path(), dir / "protect.key"});
  asio::thread_pool pool(1);
  async::Runtime runtime(1);
  auto read = runtime.block_on(client::read_protection(*state, pool, client::live_protection_query(pipe())));
  ASSERT_TRUE(read);
  // The outer killSwitch is true while the one under "active" is false: the setting is on, but
  // without a connection the service enforces nothing. The reply has to keep the two apart.
  EXPECT_EQ(json::write_compact(client::protection_state_json(*read)),
            R"({"killSwitch":true,"blockAds":false,"active":{"blocked":false,"killSwitch":false,)"
            R"("ipv6Guard":false,"blockAds":false,"adsBlocked":0}})");
  pool.join();
}

// The service runs as user 0, so expecting 4242 makes the client refuse a service that is
// otherwise working. The error must name the owner it found, not just report a failed request.
TEST_F(VpnClient, TheServiceIsRootAndOtherOwnersAreRefused) {
  auto p = pipe();
  p.service_uid = 4242;
  auto reply = client::send_service_request(protocol::Status{}, p);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("is held by user 0, not by the service"), std::string::npos) << reply.error();
}

// A network namespace with nothing but loopback: whatever the service starts reaches no one.
struct IsolatedNetwork {
  // The process id keeps test processes that run at the same time from using the same namespace
  // name.
  std::string name = "tvx-vc-" + std::to_string(::getpid());
  // EXPECT and not ASSERT, because a fatal assertion returns from the function and does not
  // compile in a constructor.
  IsolatedNetwork() { EXPECT_EQ(std::system(("ip netns add " + name + " && ip -n " + name + " link set lo up").c_str()), 0); }
  ~IsolatedNetwork() { (void)std::system(("ip netns del " + name).c_str()); }
};

TEST(VpnClientIsolated, ConnectTheServiceRefusesEndsWithItsSentence) {
  IsolatedNetwork net;
  // Declared after the namespace, so the service is destroyed first and the namespace is deleted
  // only once its process has been dealt with.
  ServiceProcess service({.netns = net.name});
  ASSERT_TRUE(service.wait_ready()) << service.log();
  ServicePipe p;
  p.path = service.socket_path();
  const std::string usable = "client\ndev tun\nremote 192.0.2.1 80 udp\n";
  // What the service refuses before it starts an engine: a login that would split its file, a
  // configuration without a server.
  const client::ConnectParams refused[] = {
      {.config = usable, .username = "u\nx", .password = "p"},
      {.config = usable, .username = "u", .password = "p\r"},
      {.config = "client\ndev tun\n", .username = "u", .password = "p"},
  };
  // All three refusals must give the user the same sentence with the code "failed". The precise
  // reason, "bad_config", is read from the service, which still reports it after connect_vpn has
  // returned.
  for (const auto& params : refused) {
    platform::RasModel ras;
    std::atomic<bool> cancel{false};
    auto result = client::connect_vpn(params, cancel, {.pipe = p, .ras = &ras, .poll_interval = 20ms, .time_limit = 2s});
    ASSERT_FALSE(result) << params.config;
    const client::ConnectError sentence{"Could not prepare the connection. Choose another country.", "failed"};
    EXPECT_EQ(result.error(), sentence) << result.error().message;
    auto state = client::query_service_state(p);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, "failed");
    EXPECT_EQ(state->error, "bad_config");
  }
}

// The application believes it is connected while the service is idle, so the disconnect must also
// succeed when there is no tunnel to end. It finishes in the default status after exactly two
// "vpn-status" events.
TEST_F(VpnClient, DisconnectCoreAgainstTheService) {
  auto state = std::make_shared<client::AppState>(client::ServerStore{}, client::AppConfig{}, client::SettingsFiles{},
                                                  nullptr);
  *state->status.lock() = {.phase = client::VpnPhase::connected, .server_name = "Germany"};
  client::testing::RecordingShell shell;
  async::Runtime runtime(2);
  asio::thread_pool pool(2);  // destroyed first: its threads hand results back to the runtime
  auto status = runtime.block_on(client::perform_disconnect({.shell = &shell, .state = state, .service = &pool, .vpn = steps()}));
  EXPECT_EQ(status, client::VpnStatus{});
  EXPECT_EQ(shell.payloads("vpn-status").size(), 2U);
  EXPECT_EQ(client::query_service_state(pipe())->state, "disconnected");
}

// The first query has to succeed, so that the later failure can only come from the stop. The
// connect then gets empty parameters, and "engine_missing" shows that the absent service decides
// the outcome, not the empty configuration.
TEST(VpnClientStopped, ServiceGoneCountsAsNotAnswering) {
  ServiceProcess service;
  ASSERT_TRUE(service.wait_ready()) << service.log();
  ServicePipe p;
  p.path = service.socket_path();
  ASSERT_TRUE(client::query_service_state(p));
  auto path = p.path;
  ASSERT_EQ(service.stop(), 0);
  p.path = path;  // the process and its socket are gone
  EXPECT_FALSE(client::query_service_state(p));
  std::atomic<bool> cancel{false};
  platform::RasModel ras;
  EXPECT_EQ(client::connect_vpn({}, cancel, {.pipe = p, .ras = &ras}).error().code, "engine_missing");
}

}  // namespace
}  // namespace tvx::testing
