// The real engine end to end: an OpenVPN server in one namespace, the service (and its engine)
// in another, joined by veth, driven over the service's real socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.hpp"
#include "platform/process.hpp"
#include "support/netns.hpp"
#include "support/service_process.hpp"

namespace tvx {
namespace {

namespace fs = std::filesystem;

// Addresses outside every local-network range, so the kill switch judges them.
constexpr const char* SERVER_IP = "198.18.77.1";
constexpr const char* CLIENT_IP = "198.18.77.2";
constexpr std::uint16_t ECHO_PORT = 7777;

struct EngineEndToEnd : ::testing::Test {
  std::unique_ptr<test::NetNs> server_ns, client_ns;
  fs::path dir;
  std::string ca;
  std::optional<platform::ChildProcess> server;
  std::unique_ptr<testing::ServiceProcess> service;
  std::unique_ptr<test::EchoServer> echo;

  void SetUp() override {
    if (!fs::exists("/usr/sbin/openvpn")) GTEST_SKIP() << "no openvpn";
    server_ns = std::make_unique<test::NetNs>(test::unique_name("tvxes"));
    client_ns = std::make_unique<test::NetNs>(test::unique_name("tvxec"));
    test::add_veth(*server_ns, "vs", {std::string(SERVER_IP) + "/24"}, *client_ns, "vc", {std::string(CLIENT_IP) + "/24"});
    echo = std::make_unique<test::EchoServer>(*server_ns, std::vector<std::uint16_t>{ECHO_PORT});
    dir = testing::test_folder("e2e");
    make_pki();
    start_server();
    service = std::make_unique<testing::ServiceProcess>(testing::ServiceProcess::Options{
        .netns = client_ns->name(),
        .prelude = "mkdir -p /run/Tunvexor && mount -t tmpfs -o mode=0700 tmpfs /run/Tunvexor"});
    ASSERT_TRUE(service->wait_ready());
  }
  void TearDown() override {
    service.reset();
    server.reset();
    echo.reset();
    client_ns.reset();
    server_ns.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  void make_pki() {
    std::string d = dir.string();
    ASSERT_EQ(test::sh("cd " + d +
                       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
                       " -out ca.crt -days 2 -subj /CN=test-ca 2>/dev/null"
                       " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
                       " -out server.csr -subj /CN=server 2>/dev/null"
                       " && printf 'extendedKeyUsage=serverAuth\\nkeyUsage=digitalSignature,keyAgreement\\n' > ext"
                       " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
                       " -extfile ext -out server.crt 2>/dev/null"),
              0);
    std::ifstream in(dir / "ca.crt");
    ca.assign(std::istreambuf_iterator<char>(in), {});
    std::ofstream(dir / "check.sh") << "#!/bin/sh\n[ \"$(sed -n 2p \"$1\")\" = secret ]\n";
    fs::permissions(dir / "check.sh", fs::perms::owner_all);
    std::ofstream(dir / "server.conf") << "dev tun\nproto udp\nlocal " << SERVER_IP
                                       << "\nport 1194\nca ca.crt\ncert server.crt\nkey server.key\ndh none\n"
                                          "server 10.8.0.0 255.255.255.0\ntopology subnet\nverify-client-cert none\n"
                                          "username-as-common-name\nscript-security 2\n"
                                          "auth-user-pass-verify ./check.sh via-file\n"
                                          "push \"dhcp-option DNS 10.8.0.1\"\npush \"ping 1\"\npush \"ping-exit 4\"\n"
                                          "ping 1\nverb 3\n";
  }
  void start_server() {
    auto child = platform::spawn_process({.program = "/usr/bin/nsenter",
                                          .args = {"--net=" + server_ns->path(), "--", "/usr/sbin/openvpn", "--config",
                                                   "server.conf"},
                                          .work_dir = dir});
    ASSERT_TRUE(child) << child.error();
    server = std::move(*child);
  }

  std::string client_config() const {
    return std::string("client\ndev tun\nproto udp\nremote ") + SERVER_IP +
           " 1194\nnobind\nremote-cert-tls server\nverb 3\n<ca>\n" + ca + "</ca>\n";
  }
  json::OrderedJson request(const json::Json& req) {
    auto line = testing::exchange(service->socket_path(), json::write_compact(req) + "\n");
    auto reply = json::read_strict(line);
    EXPECT_TRUE(reply.has_value()) << line;
    return reply ? *reply : json::OrderedJson{};
  }
  json::OrderedJson connect(const std::string& password, bool kill_switch) {
    return request({{"cmd", "connect"},
                    {"config", client_config()},
                    {"username", "alice"},
                    {"password", password},
                    {"kill_switch", kill_switch},
                    {"block_ads", false}});
  }
  json::OrderedJson status() { return request({{"cmd", "status"}}); }
  // Polls the status until `done` holds, for at most `limit`.
  json::OrderedJson wait_for(const std::function<bool(const json::OrderedJson&)>& done, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    json::OrderedJson s = status();
    while (!done(s) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      s = status();
    }
    return s;
  }
  test::Probe probe_server(const char* address = SERVER_IP) {
    test::InNetNs in(*client_ns);
    return test::tcp_probe(address, ECHO_PORT);
  }
};

TEST_F(EngineEndToEnd, ConnectCountTrafficDropBehindTheKillSwitchAndDisconnect) {
  ASSERT_EQ(probe_server(), test::Probe::Ok);
  auto r = connect("secret", true);
  EXPECT_EQ(r["state"], "connecting");
  r = wait_for([](const json::OrderedJson& s) { return s["state"] != "connecting"; }, std::chrono::seconds(20));
  ASSERT_EQ(r["state"], "connected") << r.dump() << service->log();
  EXPECT_EQ(r["kill_switch"], true);
  EXPECT_EQ(r["blocked"], false);

  // Traffic through the tunnel is let through and counted.
  EXPECT_EQ(probe_server("10.8.0.1"), test::Probe::Ok);
  r = wait_for([](const json::OrderedJson& s) { return s.contains("rx") && s["rx"].get<std::uint64_t>() > 0; },
               std::chrono::seconds(5));
  ASSERT_TRUE(r.contains("rx")) << r.dump();
  auto rx = r["rx"].get<std::uint64_t>();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(probe_server("10.8.0.1"), test::Probe::Ok);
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
  auto work = "/proc/" + std::to_string(service->pid()) + "/root/run/Tunvexor/";
  for (auto f : {"auth.txt", "conn.ovpn", "status.txt"}) EXPECT_FALSE(fs::exists(work + f)) << f;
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
