// The real engine end to end: an OpenVPN server in one namespace, the service (and its engine)
// in another, joined by veth, driven over the service's real socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/unique_fd.hpp"
#include "base/unix_address.hpp"
#include "platform/engine_cgroup.hpp"
#include "platform/process.hpp"

#include "support/tunnel_fixture.hpp"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0;
}

bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (running(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return !running(pid);
}

// The engines working in a service's engine folder, in any namespace.
std::vector<pid_t> engines_in(const fs::path& engine_folder) {
  std::vector<pid_t> out;
  for (pid_t pid : testing::processes_working_in(engine_folder)) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    if (std::string command; std::getline(comm, command) && command == "openvpn") out.push_back(pid);
  }
  return out;
}

// The cgroup v2 folder of a process, as /sys/fs/cgroup names it.
fs::path cgroup_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::/")) return fs::path("/sys/fs/cgroup") / line.substr(4);
  }
  return {};
}

// One exchange with a service from inside its pid namespace (a peer outside it has no pid there
// and is refused): a child enters the namespace, its own child talks. Everything is made before
// the forks, which then make system calls only.
std::string exchange_in_pid_ns(pid_t service, const std::string& line) {
  auto address = unix_path_address("/proc/" + std::to_string(service) + "/root/run/tunvexor/TunvexorService");
  UniqueFd ns(::open(("/proc/" + std::to_string(service) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC));
  int out[2];
  if (!address || !ns || ::pipe2(out, O_CLOEXEC) != 0) return "";
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setns(ns.get(), CLONE_NEWPID) != 0) ::_exit(1);
    const pid_t inner = ::fork();
    if (inner == 0) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, address->get(), address->len) != 0) ::_exit(1);
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      for (ssize_t n; ::poll(&p, 1, 15000) > 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) {
        if (::write(out[1], buf, static_cast<std::size_t>(n)) != n) break;
      }
      ::_exit(0);
    }
    ::_exit(inner > 0 && ::waitpid(inner, nullptr, 0) == inner ? 0 : 1);
  }
  ::close(out[1]);
  std::string reply;
  char buf[4096];
  pollfd p{out[0], POLLIN, 0};
  for (ssize_t n; ::poll(&p, 1, 20000) > 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return reply;
}

// A killed service leaves its engine with the tunnel up and its login file; its rule set went with
// the process. The next start of that service ends the engine, so a connect runs exactly one;
// with a cgroup v2 hierarchy and without one (the group-id fallback).
class KilledService : public test::TunnelFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool with_cgroup2() const { return GetParam(); }
  void SetUp() override {
    if (with_cgroup2() && !platform::find_cgroup2_mount()) GTEST_SKIP() << "no cgroup v2 hierarchy";
    if (!with_cgroup2()) service_options.prelude = "umount -l /sys/fs/cgroup";
    TunnelFixture::SetUp();
  }
  fs::path engine_folder() const { return dir / "engine"; }
  json::OrderedJson connected() {
    connect("secret", true);
    return wait_for([](const json::OrderedJson& s) { return s["state"] != "connecting"; }, 20s);
  }
};

TEST_P(KilledService, LeavesItsEngineUntilItsNextStartEndsItAndANewConnectRunsOne) {
  {
    std::ifstream mounts("/proc/" + std::to_string(service->pid()) + "/mountinfo");
    const std::string all(std::istreambuf_iterator<char>(mounts), {});
    ASSERT_EQ(all.find(" - cgroup2 ") != std::string::npos, with_cgroup2());
  }
  auto r = connected();
  ASSERT_EQ(r["state"], "connected") << r.dump() << service->log();
  const auto before = engines_in(engine_folder());
  ASSERT_EQ(before.size(), 1u);

  service->kill();
  // What the crash leaves: the tunnel carries traffic, nothing holds what goes outside it.
  EXPECT_TRUE(running(before[0]));
  EXPECT_TRUE(fs::exists(engine_folder() / "auth.txt"));
  EXPECT_THAT(client_tables(), ::testing::IsEmpty());
  EXPECT_EQ(probe_server(test::TUNNEL_SERVER_IP), test::Probe::Ok);
  EXPECT_EQ(probe_server(), test::Probe::Ok);

  auto started = start_service();
  ASSERT_TRUE(started) << started.error();
  // Answered once the start has ended what the last run left.
  EXPECT_EQ(status()["state"], "disconnected");
  EXPECT_FALSE(running(before[0])) << service->log();
  EXPECT_THAT(service->log(), ::testing::HasSubstr("engine: ended 1 engine process(es) left by an earlier run"));
  EXPECT_FALSE(fs::exists(engine_folder() / "auth.txt"));

  r = connected();
  ASSERT_EQ(r["state"], "connected") << r.dump() << service->log();
  const auto after = engines_in(engine_folder());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(std::ranges::count(client_processes(), std::string("openvpn")), 1);
  EXPECT_EQ(probe_server(test::TUNNEL_SERVER_IP), test::Probe::Ok);
  const fs::path group = cgroup_of(after[0]);

  request({{"cmd", "disconnect"}});
  EXPECT_TRUE(ended_within(after[0], 3s));
  EXPECT_THAT(engines_in(engine_folder()), ::testing::IsEmpty());
  // The engine's group of this service goes with its engine.
  if (with_cgroup2()) {
    EXPECT_FALSE(fs::exists(group)) << group;
  }
}

INSTANTIATE_TEST_SUITE_P(Groups, KilledService, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Cgroup2" : "GroupId"; });

// Two services in different pid namespaces (one as in a container, its own /proc) share the
// engine's group: each keeps its engine when the other restarts, after a crash or cleanly.
TEST_F(EngineEndToEnd, TwoServicesInDifferentPidNamespacesEachKeepTheirEngineWhenTheOtherRestarts) {
  if (!platform::find_cgroup2_mount()) GTEST_SKIP() << "no cgroup v2 hierarchy";
  const fs::path a_folder = dir / "engine";
  const fs::path b_folder = dir / "engine-b";
  fs::create_directories(b_folder);
  fs::permissions(b_folder, fs::perms::owner_all);
  auto start_b = [&] {
    auto b = std::make_unique<testing::ServiceProcess>(
        testing::ServiceProcess::Options{.netns = client_ns->name(), .engine_dir = b_folder, .pid_namespace = true});
    EXPECT_TRUE(b->wait_ready()) << b->log();
    return b;
  };
  auto connect_a = [&] {
    connect("secret", true);
    auto r = wait_for([](const json::OrderedJson& s) { return s["state"] != "connecting"; }, 20s);
    EXPECT_EQ(r["state"], "connected") << r.dump() << service->log();
    auto engines = engines_in(a_folder);
    EXPECT_EQ(engines.size(), 1u);
    return engines;
  };
  // B's engine tries a port where nobody answers: it runs on, connecting.
  auto connect_b = [&](testing::ServiceProcess& b) {
    const json::Json request = {{"cmd", "connect"}, {"config", client_config(static_cast<std::uint16_t>(test::SERVER_PORT + 1))},
                                {"username", "bob"}, {"password", "pw"}, {"kill_switch", false}, {"block_ads", false}};
    const auto reply = exchange_in_pid_ns(b.pid(), json::write_compact(request) + "\n");
    EXPECT_NE(reply.find("\"connecting\""), std::string::npos) << reply << b.log();
    std::vector<pid_t> engines;
    for (int i = 0; i < 300 && engines.empty(); ++i, std::this_thread::sleep_for(10ms)) engines = engines_in(b_folder);
    EXPECT_EQ(engines.size(), 1u);
    return engines;
  };

  auto a = connect_a();
  auto b = start_b();
  const auto b_engines = connect_b(*b);
  ASSERT_TRUE(a.size() == 1 && b_engines.size() == 1);

  // A crashes and starts again: it ends its own engine, never B's.
  service->kill();
  auto started = start_service();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(ended_within(a[0], 3s));
  EXPECT_EQ(engines_in(b_folder), b_engines);
  EXPECT_TRUE(running(b_engines[0]));

  // B stops cleanly and starts again: A's engine runs on, its tunnel up; B's group is gone.
  a = connect_a();
  const fs::path b_group = cgroup_of(b_engines[0]);
  ASSERT_EQ(b->stop(), 0) << b->log();
  EXPECT_FALSE(running(b_engines[0]));
  EXPECT_FALSE(fs::exists(b_group)) << b_group;
  b = start_b();
  EXPECT_EQ(engines_in(a_folder), a);
  EXPECT_EQ(status()["state"], "connected");
  EXPECT_EQ(probe_server(test::TUNNEL_SERVER_IP), test::Probe::Ok);
  // And B's new engine beside it.
  EXPECT_EQ(connect_b(*b).size(), 1u);
  EXPECT_EQ(engines_in(a_folder), a);
}

// A connect refused for lack of space in the engine folder leaves none of its files, whichever
// of the two did not fit.
TEST(EngineFolderFull, ARefusedConnectLeavesNoEngineFile) {
  if (!fs::exists(test::OPENVPN)) GTEST_SKIP() << "no openvpn";
  test::NetNs ns(test::unique_name("tvxfull"));
  const std::string config = std::string("client\ndev tun\nremote ") + test::SERVER_IP + " 1194\n";
  // The folder holds two pages: one filled leaves room for conn.ovpn alone, two for nothing.
  for (int filled : {1, 2}) {
    SCOPED_TRACE(filled);
    testing::ServiceProcess service({.netns = ns.name(),
                                     .prelude = "mount -t tmpfs -o mode=0700,size=8k tmpfs /run/Tunvexor && "
                                                "head -c " + std::to_string(4096 * filled) +
                                                " /dev/zero > /run/Tunvexor/fill"});
    ASSERT_TRUE(service.wait_ready()) << service.log();
    const json::Json request = {{"cmd", "connect"}, {"config", config}, {"username", "alice"},
                                {"password", std::string(3000, 'p')}, {"kill_switch", false}, {"block_ads", false}};
    auto reply = json::read_strict(testing::exchange(service.socket_path(), json::write_compact(request) + "\n"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["state"], "failed");
    EXPECT_EQ((*reply)["error"], "failed");
    EXPECT_THAT((*reply)["message"].get<std::string>(), ::testing::StartsWith("cannot write config: "));
    const fs::path folder = "/proc/" + std::to_string(service.pid()) + "/root/run/Tunvexor";
    auto left = [&] {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
      return names;
    };
    EXPECT_THAT(left(), ::testing::ElementsAre("fill"));
    testing::exchange(service.socket_path(), "{\"cmd\":\"disconnect\"}\n");
    EXPECT_THAT(left(), ::testing::ElementsAre("fill"));
  }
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
