// The real engine end to end: an OpenVPN server in one namespace, the service (and its engine)
// in another, joined by veth, driven over the service's real socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/tunnel_fixture.hpp"

namespace tvx {
namespace {

namespace fs = std::filesystem;

using EngineEndToEnd = test::TunnelFixture;

TEST_F(EngineEndToEnd, ConnectCountTrafficDropBehindTheKillSwitchAndDisconnect) {
  ASSERT_EQ(probe_server(), test::Probe::Ok);
  auto r = connect("secret", true);
  EXPECT_EQ(r["state"], "connecting");
  r = wait_for([](const json::OrderedJson& s) { return s["state"] != "connecting"; }, std::chrono::seconds(20));
  ASSERT_EQ(r["state"], "connected") << r.dump() << service->log();
  EXPECT_EQ(r["kill_switch"], true);
  EXPECT_EQ(r["blocked"], false);

  // Traffic through the tunnel is let through and counted.
  EXPECT_EQ(probe_server(test::TUNNEL_SERVER_IP), test::Probe::Ok);
  r = wait_for([](const json::OrderedJson& s) { return s.contains("rx") && s["rx"].get<std::uint64_t>() > 0; },
               std::chrono::seconds(5));
  ASSERT_TRUE(r.contains("rx")) << r.dump();
  auto rx = r["rx"].get<std::uint64_t>();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(probe_server(test::TUNNEL_SERVER_IP), test::Probe::Ok);
  r = wait_for([rx](const json::OrderedJson& s) { return s.contains("rx") && s["rx"].get<std::uint64_t>() > rx; },
               std::chrono::seconds(5));
  EXPECT_GT(r.value("rx", std::uint64_t{0}), rx);
  EXPECT_GT(r.value("tx", std::uint64_t{0}), 0u);
  // Outside the tunnel, the kill switch already holds the traffic.
  EXPECT_THAT(probe_server(), ::testing::AnyOf(test::Probe::Blocked, test::Probe::TimedOut));

  // The server dies: the engine gives up, the kill switch keeps holding.
  server->terminate();
  server->wait();
  r = wait_for([](const json::OrderedJson& s) { return s["state"] != "connected"; }, std::chrono::seconds(15));
  EXPECT_EQ(r["state"], "disconnected") << r.dump();
  EXPECT_EQ(r["error"], "dropped");
  EXPECT_EQ(r["blocked"], true);
  EXPECT_EQ(r["ipv6_guard"], true);
  EXPECT_THAT(probe_server(), ::testing::AnyOf(test::Probe::Blocked, test::Probe::TimedOut));

  // Protect with the kill switch off lets the traffic out again, keeping the IPv6 guard.
  r = request({{"cmd", "protect"}, {"kill_switch", false}});
  EXPECT_EQ(r["blocked"], false);
  EXPECT_EQ(r["ipv6_guard"], true);
  EXPECT_EQ(probe_server(), test::Probe::Ok);

  r = request({{"cmd", "disconnect"}});
  EXPECT_EQ(r["state"], "disconnected");
  EXPECT_EQ(r["ipv6_guard"], false);
  for (auto f : {"auth.txt", "conn.ovpn", "status.txt"}) EXPECT_FALSE(fs::exists(service_work_dir() / f)) << f;
}

// The server's words never name the adapter the kill switch lets through: a pushed option that
// reads like the engine's announcement for the outside link leaves that link blocked.
class PushedAnnouncement : public test::TunnelFixture {
 protected:
  PushedAnnouncement() {
    server_pushes = {std::string("setenv-safe TVX1 'TUN/TAP device ") + CLIENT_LINK + " opened'",
                     std::string("setenv-safe TVX2 'TAP-WIN32 device [") + CLIENT_LINK + "] opened'"};
  }
};

TEST_F(PushedAnnouncement, DoesNotOpenTheKillSwitch) {
  connect("secret", true);
  auto r = wait_for([](const json::OrderedJson& s) { return s["state"] != "connecting"; }, std::chrono::seconds(20));
  ASSERT_EQ(r["state"], "connected") << r.dump() << service->log();
  std::ifstream in(service->program_data() / "Tunvexor" / "engine.log");
  std::string engine_log(std::istreambuf_iterator<char>(in), {});
  ASSERT_THAT(engine_log, ::testing::HasSubstr(std::string("PUSH_REPLY,") ));
  ASSERT_THAT(engine_log, ::testing::HasSubstr(std::string("TUN/TAP device ") + CLIENT_LINK + " opened")) << engine_log;
  EXPECT_EQ(probe_server(test::TUNNEL_SERVER_IP), test::Probe::Ok);
  EXPECT_THAT(probe_server(), ::testing::AnyOf(test::Probe::Blocked, test::Probe::TimedOut));
}

TEST_F(EngineEndToEnd, WrongPasswordIsAuthFailed) {
  connect("wrong", false);
  auto r = wait_for([](const json::OrderedJson& s) { return s["state"] != "connecting"; }, std::chrono::seconds(20));
  EXPECT_EQ(r["state"], "failed") << r.dump();
  EXPECT_EQ(r["error"], "auth_failed");
  EXPECT_EQ(r["ipv6_guard"], false);
  r = request({{"cmd", "disconnect"}});
  EXPECT_EQ(r["state"], "disconnected");
}

}  // namespace
}  // namespace tvx
