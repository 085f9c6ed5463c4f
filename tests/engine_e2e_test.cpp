// The real engine end to end: an OpenVPN server in one namespace, the service (and its engine)
// in another, joined by veth, driven over the service's real socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/engine_cgroup.hpp"
#include "platform/process.hpp"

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

// The engines of one service, found in its own group inside the engine's group.
std::vector<pid_t> engines_of(pid_t service) {
  std::vector<pid_t> out;
  auto group = platform::app_group_for(test::OPENVPN, platform::default_app_group_root());
  if (!group || !group->cgroup_dir) return out;
  const std::string prefix = "run-" + std::to_string(service) + "-";
  for (const auto& e : fs::directory_iterator(*group->cgroup_dir)) {
    if (!e.path().filename().string().starts_with(prefix)) continue;
    std::ifstream in(e.path() / "cgroup.procs");
    for (pid_t pid; in >> pid;) out.push_back(pid);
  }
  return out;
}

bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0;
}

// An engine never outlives its service: the next service ends what a dead one left in its group,
// and deletes the engine files of a previous run, while the engine of another service alive at
// the same time goes on.
TEST_F(EngineEndToEnd, TheNextServiceEndsWhatADeadOneLeftButNotTheEngineOfALiveOne) {
  if (!platform::find_cgroup2_mount()) GTEST_SKIP() << "no cgroup v2 hierarchy";
  connect("secret", true);
  auto r = wait_for([](const json::OrderedJson& s) { return s["state"] != "connecting"; }, std::chrono::seconds(20));
  ASSERT_EQ(r["state"], "connected") << r.dump() << service->log();
  const auto engines = engines_of(service->pid());
  ASSERT_EQ(engines.size(), 1u);

  // What a service killed while its engine printed nothing leaves: a process in the group of an
  // owner that is gone (a pid of a process that has exited).
  auto gone = platform::spawn_process({.program = "/bin/true"});
  ASSERT_TRUE(gone);
  const pid_t dead_owner = gone->pid();
  gone->wait();
  auto group = platform::app_group_for(test::OPENVPN, platform::default_app_group_root());
  ASSERT_TRUE(group && group->cgroup_dir);
  const fs::path orphan_group = *group->cgroup_dir / ("run-" + std::to_string(dead_owner) + "-1");
  fs::create_directory(orphan_group);
  auto orphan = platform::spawn_process({.program = "/bin/sleep", .args = {"30"}, .cgroup = orphan_group});
  ASSERT_TRUE(orphan) << orphan.error();

  testing::ServiceProcess next({.netns = client_ns->name(), .prelude = "echo stale > /run/Tunvexor/auth.txt"});
  ASSERT_TRUE(next.wait_ready()) << next.log();
  // (Any service starting meanwhile, of a parallel test, may be the one that ends the orphan and
  // logs "engine: ended 1 engine process(es) left by a service that is gone".)
  EXPECT_TRUE(orphan->wait_for(std::chrono::seconds(3))) << next.log();
  const fs::path stale = "/proc/" + std::to_string(next.pid()) + "/root/run/Tunvexor/auth.txt";
  for (int i = 0; i < 300 && fs::exists(stale); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(stale));
  for (int i = 0; i < 300 && fs::exists(orphan_group); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(orphan_group));
  // The live service's engine is untouched, its tunnel still up.
  EXPECT_EQ(engines_of(service->pid()), engines);
  EXPECT_TRUE(running(engines[0]));
  EXPECT_EQ(status()["state"], "connected");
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
