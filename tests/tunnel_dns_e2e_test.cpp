// The tunnel's DNS on the system's resolver, end to end: the real service and engine in a client
// namespace whose /etc is the service's own layer (its /etc/resolv.conf is the test's file), the
// OpenVPN server and the DNS server it pushes in another. Names are resolved as every program
// resolves them: `getent hosts` inside the service's namespaces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "support/dns_peers.hpp"
#include "support/tunnel_fixture.hpp"

namespace tvx {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kTestsOwn = "# the test's own resolver file\nnameserver 198.18.77.1\noptions timeout:1 attempts:1\n";

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return in ? ss.str() : "<none>";
}

class TunnelDnsEndToEnd : public test::TunnelFixture {
 protected:
  void SetUp() override {
    TunnelFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(wait_for_server_tunnel());
    // One DNS server, reachable through the tunnel (pushed) and outside it.
    auto argv = test::dnsmasq_argv(test::TUNNEL_SERVER_IP, {"allowed.test/192.0.2.7", "doubleclick.net/192.0.2.66"});
    argv.push_back(std::string("--listen-address=") + test::SERVER_IP);
    argv.insert(argv.begin(), {"nsenter", "--net=" + server_ns->path(), "--"});
    dnsmasq = std::make_unique<test::Child>(argv);
    ASSERT_TRUE(dnsmasq->started());
    {
      test::InNetNs in(*client_ns);
      ASSERT_TRUE(test::wait_for_answer(test::SERVER_IP, "allowed.test", "192.0.2.7"));
    }
    std::ofstream(service->resolv_conf(), std::ios::binary | std::ios::trunc) << kTestsOwn;
    ASSERT_EQ(resolv_conf(), kTestsOwn);
  }
  void TearDown() override {
    dnsmasq.reset();
    TunnelFixture::TearDown();
  }

  std::string resolv_conf() const { return read(service->resolv_conf()); }
  bool backup_left() const {
    return std::filesystem::exists(service->resolv_conf().string() + ".tunvexor");
  }
  // `getent hosts NAME` as any program of the service's system would run it: its first address,
  // or "" when the name did not resolve.
  std::string getent(const std::string& name) const {
    auto out = test::sh_output("nsenter --mount=/proc/" + std::to_string(service->pid()) + "/ns/mnt --net=" +
                               client_ns->path() + " getent hosts " + name + " 2>/dev/null");
    auto space = out.find_first_of(" \t");
    return space == std::string::npos ? "" : out.substr(0, space);
  }
  json::OrderedJson connected(bool block_ads) {
    connect("secret", true, block_ads);
    return wait_for([](const json::OrderedJson& r) { return r["state"] != "connecting"; }, 20s);
  }
  // What the killed service's engine would keep running on its own.
  void end_orphan_engines() {
    std::istringstream pids(test::sh_output("ip netns pids " + client_ns->name()));
    for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
  }

  std::unique_ptr<test::Child> dnsmasq;
};

TEST_F(TunnelDnsEndToEnd, ThePushedServerAnswersThroughTheTunnelAndTheFileComesBackByteForByte) {
  auto s = connected(false);
  ASSERT_EQ(s["state"], "connected") << s.dump() << service->log();
  EXPECT_EQ(s["block_ads"], false);
  EXPECT_THAT(resolv_conf(), HasSubstr("\nnameserver 10.8.0.1\n")) << service->log();
  EXPECT_TRUE(backup_left());
  EXPECT_EQ(getent("allowed.test"), "192.0.2.7");
  {
    // "block-outside-dns": the earlier server, outside the tunnel, is out of reach on port 53.
    test::InNetNs in(*client_ns);
    EXPECT_EQ(test::udp_probe(test::SERVER_IP, 53), test::Probe::Blocked);
    EXPECT_EQ(test::dig(test::SERVER_IP, "allowed.test", true, false, 1), "");
    EXPECT_EQ(test::dig(test::TUNNEL_SERVER_IP, "allowed.test", false), "192.0.2.7");
  }

  request({{"cmd", "disconnect"}});
  EXPECT_EQ(resolv_conf(), kTestsOwn);
  EXPECT_FALSE(backup_left());
  {
    test::InNetNs in(*client_ns);
    EXPECT_EQ(test::dig(test::SERVER_IP, "allowed.test", false), "192.0.2.7");  // the block went too
  }

  // The service's stop undoes it as well.
  s = connected(false);
  ASSERT_EQ(s["state"], "connected") << s.dump();
  EXPECT_THAT(resolv_conf(), StartsWith("# Tunvexor"));
  auto layer = dir / "etc" / "upper" / "resolv.conf";
  ASSERT_EQ(service->stop(), 0);
  EXPECT_EQ(read(layer), kTestsOwn);
  EXPECT_FALSE(std::filesystem::exists(layer.string() + ".tunvexor"));
}

TEST_F(TunnelDnsEndToEnd, WithAdBlockingAListedNameIsNxdomainForEveryProgramAndAKilledServiceIsUndoneAtItsNextStart) {
  auto s = connected(true);
  ASSERT_EQ(s["state"], "connected") << s.dump() << service->log();
  EXPECT_EQ(s["block_ads"], true);
  EXPECT_THAT(resolv_conf(), HasSubstr("\nnameserver 127.0.0.53\n"));
  EXPECT_EQ(getent("allowed.test"), "192.0.2.7");  // the proxy asked the pushed server
  EXPECT_EQ(getent("doubleclick.net"), "");        // dnsmasq would answer it: the proxy never asks
  EXPECT_EQ(getent("ads.doubleclick.net"), "");
  s = status();
  EXPECT_GE(s["ads_blocked"], 2) << s.dump();

  // Killed: nothing is undone now...
  auto layer = dir / "etc" / "upper" / "resolv.conf";
  service.reset();
  end_orphan_engines();
  EXPECT_THAT(read(layer), StartsWith("# Tunvexor"));
  // ...but at the next start.
  auto started = start_service();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(resolv_conf(), kTestsOwn);
  EXPECT_FALSE(backup_left());
  EXPECT_EQ(getent("doubleclick.net"), "192.0.2.66");  // the earlier server answers again, as before
}

// A full /etc (the service's layer over it on a small tmpfs of its own) while the tunnel comes up:
// resolv.conf stays as it was, nothing of the attempt stays beside it, and the status says why
// the names do not go through the tunnel.
class FullEtc : public TunnelDnsEndToEnd {
 protected:
  void SetUp() override {
    service_options.etc_size = "256k";
    TunnelDnsEndToEnd::SetUp();
  }
  std::filesystem::path etc() const { return service->resolv_conf().parent_path(); }
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const char* name : {"resolv.tmp", "resolv.conf.tunvexor"}) {
      if (std::filesystem::exists(etc() / name)) names.push_back(name);
    }
    return names;
  }
};

TEST_F(FullEtc, TheFileStaysAsItWasNothingIsLeftBesideItAndTheStatusSaysSo) {
  if (IsSkipped()) return;
  {
    std::ofstream fill(etc() / "fill", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 128 && fill.write(block.data(), block.size()).flush(); ++i) {
    }
  }
  auto s = connected(false);
  ASSERT_EQ(s["state"], "connected") << s.dump() << service->log();
  EXPECT_THAT(s["message"].get<std::string>(),
              StartsWith("system DNS not set: Cannot write /etc/resolv.tmp: No space left on device"));
  EXPECT_THAT(service->log(), HasSubstr("dns: Cannot write /etc/resolv.tmp"));
  EXPECT_EQ(resolv_conf(), kTestsOwn);
  EXPECT_THAT(beside(), ::testing::IsEmpty());

  request({{"cmd", "disconnect"}});
  EXPECT_EQ(resolv_conf(), kTestsOwn);
  EXPECT_THAT(beside(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tvx
