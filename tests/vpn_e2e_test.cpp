// The application's connect steps, the DNS proxy and overlapping requests against the real
// service with the real engine, an OpenVPN server and its DNS server in namespaces of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "client/vpn.hpp"
#include "platform/ras.hpp"
#include "support/dns_peers.hpp"
#include "support/tunnel_fixture.hpp"

namespace tvx {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

bool is_state(const json::OrderedJson& s, const char* state) { return s["state"] == state; }

class VpnEndToEnd : public test::TunnelFixture {
 protected:
  client::VpnSteps steps() {
    client::VpnSteps s{.pipe = {.path = service->socket_path()}, .ras = &ras};
    s.poll_interval = 100ms;
    return s;
  }
  client::ConnectParams params(const std::string& password, std::string config = {}) const {
    return {.config = config.empty() ? client_config() : std::move(config),
            .username = "alice",
            .password = password,
            .kill_switch = true,
            .block_ads = true};
  }
  bool proxy_listens() const { return !client_ns->sh_output("ss -H -lnut src 127.0.0.53").empty(); }
  // After a disconnect: no engine, no rule set, no DNS proxy, no login file.
  void expect_nothing_left() {
    EXPECT_THAT(client_processes(), IsEmpty());
    EXPECT_THAT(client_tables(), IsEmpty());
    EXPECT_FALSE(proxy_listens());
    EXPECT_FALSE(std::filesystem::exists(service_work_dir() / "auth.txt"));
  }

  platform::RasModel ras;
};

TEST_F(VpnEndToEnd, ConnectStepsReachConnectedAndDisconnectTearsDown) {
  std::atomic<bool> cancel = false;
  auto done = client::connect_vpn(params("secret"), cancel, steps());
  ASSERT_TRUE(done) << done.error().message << service->log();
  auto s = status();
  EXPECT_EQ(s["state"], "connected");
  EXPECT_EQ(s["kill_switch"], true);
  EXPECT_EQ(s["block_ads"], true);
  EXPECT_TRUE(client::vpn_is_connected(steps()));
  EXPECT_EQ(probe_server(test::TUNNEL_SERVER_IP), test::Probe::Ok);
  EXPECT_THAT(client_processes(), ElementsAre("openvpn"));
  EXPECT_THAT(client_tables(), SizeIs(1));
  EXPECT_TRUE(proxy_listens());

  client::disconnect_vpn(steps());
  EXPECT_EQ(status()["state"], "disconnected");
  EXPECT_FALSE(client::vpn_is_connected(steps()));
  expect_nothing_left();
  EXPECT_EQ(probe_server(), test::Probe::Ok);
}

// An engine that exits at once on the refusal ends the attempt "failed"; one that first says
// goodbye to the server ("explicit-exit-notify") is still "connecting" with "auth_failed",
// and the steps ask the service to stop it before they end.
TEST_F(VpnEndToEnd, WrongPasswordEndsWithTheSignInSentence) {
  const auto sign_in = client::map_service_error("auth_failed");
  ASSERT_EQ(sign_in.message, "The server did not accept the sign-in. Refresh your account status and try again.");
  for (bool lingers : {false, true}) {
    SCOPED_TRACE(lingers);
    std::atomic<bool> cancel = false;
    auto done = client::connect_vpn(
        params("wrong", client_config() + (lingers ? "explicit-exit-notify 2\n" : "")), cancel, steps());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), sign_in);
    EXPECT_THAT(client_processes(), IsEmpty());
    EXPECT_THAT(client_tables(), IsEmpty());
    if (lingers) {
      auto s = status();
      EXPECT_EQ(s["state"], "disconnected") << s.dump();  // the disconnect request came first
      EXPECT_EQ(s["error"], nullptr);
      expect_nothing_left();
    }
  }
}

TEST_F(VpnEndToEnd, CancelWhilePollingStopsTheEngine) {
  std::atomic<bool> cancel = false;
  std::vector<std::string> while_polling;
  auto s = steps();
  s.sleep = [&](std::chrono::milliseconds) {
    while_polling = client_processes();
    cancel = true;
  };
  // Nobody answers on this port: the engine keeps trying until it is stopped.
  auto done = client::connect_vpn(params("secret", client_config(test::SERVER_PORT + 1)), cancel, s);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), (client::ConnectError{.message = "Connection cancelled", .cancelled = true}));
  EXPECT_THAT(while_polling, ElementsAre("openvpn"));
  EXPECT_EQ(status()["state"], "disconnected");
  expect_nothing_left();
}

// The pushed DNS server (dnsmasq at the server's end of the tunnel) becomes the proxy's upstream;
// port 53 elsewhere is closed while ad blocking is on.
TEST_F(VpnEndToEnd, AdBlockingProxiesToThePushedServerAndClosesOtherDns) {
  ASSERT_TRUE(wait_for_server_tunnel());
  auto argv = test::dnsmasq_argv(test::TUNNEL_SERVER_IP, {"allowed.test/192.0.2.7", "doubleclick.net/192.0.2.66"});
  argv.push_back(std::string("--listen-address=") + test::SERVER_IP);
  argv.insert(argv.begin(), {"nsenter", "--net=" + server_ns->path(), "--"});
  test::Child dnsmasq(argv);
  ASSERT_TRUE(dnsmasq.started());
  {
    test::InNetNs in(*client_ns);
    ASSERT_TRUE(test::wait_for_answer(test::SERVER_IP, "allowed.test", "192.0.2.7"));
    ASSERT_EQ(test::dig(test::SERVER_IP, "allowed.test", true), "192.0.2.7");
  }

  connect("secret", false, true);
  auto s = wait_for([](const json::OrderedJson& r) { return !is_state(r, "connecting"); }, 20s);
  ASSERT_EQ(s["state"], "connected") << s.dump() << service->log();
  EXPECT_EQ(s["block_ads"], true);
  EXPECT_EQ(s["ads_blocked"], 0);
  {
    test::InNetNs in(*client_ns);
    for (bool tcp : {false, true}) EXPECT_EQ(test::dig("127.0.0.53", "allowed.test", tcp), "192.0.2.7") << tcp;
    // dnsmasq would answer these, but the proxy never asks.
    EXPECT_EQ(test::dig("127.0.0.53", "doubleclick.net", false, true), "NXDOMAIN");
    EXPECT_EQ(test::dig("127.0.0.53", "ad.doubleclick.net", true, true), "NXDOMAIN");
    // Port 53 goes through the tunnel, never around it; other traffic around it is let through.
    EXPECT_EQ(test::dig(test::TUNNEL_SERVER_IP, "allowed.test", false), "192.0.2.7");
    EXPECT_EQ(test::udp_probe(test::SERVER_IP, 53), test::Probe::Blocked);
    EXPECT_EQ(test::dig(test::SERVER_IP, "allowed.test", true, false, 1), "");
  }
  EXPECT_EQ(probe_server(), test::Probe::Ok);
  s = status();
  EXPECT_EQ(s["block_ads"], true);
  EXPECT_EQ(s["ads_blocked"], 2);

  s = request({{"cmd", "disconnect"}});
  EXPECT_EQ(s["block_ads"], false);
  expect_nothing_left();
  test::InNetNs in(*client_ns);
  for (bool tcp : {false, true}) EXPECT_EQ(test::dig(test::SERVER_IP, "allowed.test", tcp), "192.0.2.7") << tcp;
}

TEST_F(VpnEndToEnd, DisconnectDuringAConnectLeavesNothingRunning) {
  // Right after the connect's reply, while the engine is still connecting.
  EXPECT_EQ(connect("secret", true, true)["state"], "connecting");
  EXPECT_EQ(request({{"cmd", "disconnect"}})["state"], "disconnected");
  expect_nothing_left();

  // Both at once, in whichever order the service takes them; then a final disconnect.
  auto first = std::async(std::launch::async, [&] { return connect("secret", true, true); });
  auto second = std::async(std::launch::async, [&] { return request({{"cmd", "disconnect"}}); });
  first.get();
  second.get();
  auto s = status();
  EXPECT_EQ(client_processes().size(), is_state(s, "disconnected") ? 0u : 1u) << s.dump();
  request({{"cmd", "disconnect"}});
  expect_nothing_left();

  // The application's steps while they poll: they end instead of waiting for a tunnel.
  std::atomic<bool> cancel = false;
  auto steps_done = std::async(std::launch::async, [&] {
    return client::connect_vpn(params("secret", client_config(test::SERVER_PORT + 1)), cancel, steps());
  });
  ASSERT_TRUE(wait_for([](const json::OrderedJson& r) { return is_state(r, "connecting"); }, 5s)["state"] ==
              "connecting");
  client::disconnect_vpn(steps());
  auto ended = steps_done.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), client::map_service_error(std::nullopt));
  s = status();
  EXPECT_EQ(s["state"], "disconnected");
  expect_nothing_left();
  // No late line of the stopped engine brings anything back.
  s = wait_for([](const json::OrderedJson& r) { return !is_state(r, "disconnected"); }, 1s);
  EXPECT_EQ(s["state"], "disconnected");
}

TEST_F(VpnEndToEnd, TwoConnectsInARowLeaveOneEngineAndOneRuleSet) {
  connect("secret", true, false);
  connect("secret", false, true);
  auto s = wait_for([](const json::OrderedJson& r) { return !is_state(r, "connecting"); }, 20s);
  ASSERT_EQ(s["state"], "connected") << s.dump() << service->log();
  EXPECT_EQ(s["kill_switch"], false);
  EXPECT_EQ(s["block_ads"], true);
  EXPECT_THAT(client_processes(), ElementsAre("openvpn"));
  EXPECT_THAT(client_tables(), SizeIs(1));

  // Two at once, with different choices: the state follows one of them whole.
  auto a = std::async(std::launch::async, [&] { return connect("secret", true, false); });
  auto b = std::async(std::launch::async, [&] { return connect("secret", false, true); });
  a.get();
  b.get();
  s = wait_for([](const json::OrderedJson& r) { return !is_state(r, "connecting"); }, 20s);
  ASSERT_EQ(s["state"], "connected") << s.dump() << service->log();
  EXPECT_NE(s["kill_switch"], s["block_ads"]) << s.dump();
  EXPECT_THAT(client_processes(), ElementsAre("openvpn"));
  // Without the proxy the engine's tunnel also keeps DNS inside it, with a set of its own.
  EXPECT_THAT(client_tables(), SizeIs(s["block_ads"] == true ? 1 : 2));
  EXPECT_EQ(probe_server(test::TUNNEL_SERVER_IP), test::Probe::Ok);

  request({{"cmd", "disconnect"}});
  expect_nothing_left();
}

}  // namespace
}  // namespace tvx
