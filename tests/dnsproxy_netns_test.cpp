// The DNS proxy at its production address, 127.0.0.53:53, inside a network namespace of the
// test's own, with dig as the client and dnsmasq and unbound as the upstreams.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/async.hpp"
#include "service/dnsproxy.hpp"
#include "support/dns_peers.hpp"
#include "support/dns_proxy_state.hpp"

namespace tvx {
namespace {

TEST(DnsProxyNetns, DigThroughTheProxyToDnsmasqAndUnbound) {
  bool entered = test::run_in_fresh_netns([] {
    test::TempDir dir("dnsproxy");
    test::Child dnsmasq(test::dnsmasq_argv("127.0.0.2", {"allowed.test/192.0.2.7", "doubleclick.net/192.0.2.66"}));
    const std::string conf = dir.write(
        "unbound.conf", test::unbound_conf("127.0.0.3", dir.path.string(),
                                           "  local-zone: \"allowed.test.\" static\n"
                                           "  local-data: \"allowed.test. A 192.0.2.8\"\n"));
    test::Child unbound({"unbound", "-d", "-c", conf});
    ASSERT_TRUE(dnsmasq.started() && unbound.started());
    ASSERT_TRUE(test::wait_for_answer("127.0.0.2", "allowed.test", "192.0.2.7"));
    ASSERT_TRUE(test::wait_for_answer("127.0.0.3", "allowed.test", "192.0.2.8"));

    async::Runtime runtime(4);
    test::DnsProxyState state(runtime.executor(), {"127.0.0.2:53"}, {"127.0.0.3:53"});
    std::vector<std::string> log;
    auto control = state.control([&](std::string_view line) { log.emplace_back(line); });
    ASSERT_EQ(control.listen.address, "127.0.0.53");
    ASSERT_EQ(control.listen.port, 53);
    ASSERT_TRUE(runtime.block_on(service::start_dns_proxy(control)));

    for (bool tcp : {false, true}) {
      EXPECT_EQ(test::dig("127.0.0.53", "allowed.test", tcp), "192.0.2.7") << tcp;
      // dnsmasq would answer it, but the proxy never asks.
      EXPECT_EQ(test::dig("127.0.0.53", "pixel.DoubleClick.net", tcp, true), "NXDOMAIN") << tcp;
    }
    EXPECT_EQ(service::ads_blocked(state.ads_mutex, state.ads_counter), 2u);

    {
      std::lock_guard l(state.upstreams->mutex);
      state.upstreams->list.clear();
    }
    for (bool tcp : {false, true}) EXPECT_EQ(test::dig("127.0.0.53", "allowed.test", tcp), "192.0.2.8") << tcp;

    runtime.block_on(service::stop_dns_proxy(control));
    EXPECT_EQ(test::dig("127.0.0.53", "allowed.test", false), "");
    EXPECT_EQ(service::ads_blocked(state.ads_mutex, state.ads_counter), 0u);
    ASSERT_TRUE(runtime.block_on(service::start_dns_proxy(control)));
    EXPECT_EQ(test::dig("127.0.0.53", "allowed.test", true), "192.0.2.8");
    runtime.block_on(service::stop_dns_proxy(control));
    EXPECT_TRUE(log.empty());
  });
  ASSERT_TRUE(entered) << "could not make a network namespace (the tests run as root)";
}

// A UDP answer longer than the proxy passes on (dig offers 8,192 bytes, dnsmasq answers 5 KB)
// reaches dig truncated, and dig takes it whole over TCP at once instead of timing out.
TEST(DnsProxyNetns, ALargeAnswerReachesDigOverTcp) {
  bool entered = test::run_in_fresh_netns([] {
    auto argv = test::dnsmasq_argv("127.0.0.2", {});
    argv.push_back("--edns-packet-max=8192");
    for (int i = 0; i < 20; ++i) argv.push_back("--txt-record=big.test," + std::to_string(i) + std::string(250, 'x'));
    test::Child dnsmasq(argv);
    ASSERT_TRUE(dnsmasq.started());
    const std::string ask = " big.test TXT +bufsize=8192 +time=2 +tries=1 +notcp 2>/dev/null";
    std::string direct;
    for (int i = 0; i < 50 && direct.find("MSG SIZE") == std::string::npos; ++i) {
      direct = test::run_capture("dig -p 53 @127.0.0.2" + ask);
      if (direct.find("MSG SIZE") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(direct.find("ANSWER: 20,"), std::string::npos) << direct;
    ASSERT_EQ(direct.find("Truncated"), std::string::npos) << "dnsmasq itself answers in one datagram";

    async::Runtime runtime(2);
    test::DnsProxyState state(runtime.executor(), {"127.0.0.2:53"}, {"127.0.0.2:53"});
    auto control = state.control([](std::string_view) {});
    ASSERT_TRUE(runtime.block_on(service::start_dns_proxy(control)));
    const std::string through = test::run_capture("dig -p 53 @127.0.0.53" + ask);
    EXPECT_NE(through.find("Truncated, retrying in TCP mode"), std::string::npos) << through;
    EXPECT_NE(through.find("ANSWER: 20,"), std::string::npos) << through;
    EXPECT_NE(through.find("(TCP)"), std::string::npos) << through;
    runtime.block_on(service::stop_dns_proxy(control));
  });
  ASSERT_TRUE(entered) << "could not make a network namespace (the tests run as root)";
}

// Where systemd-resolved runs, its stub holds 127.0.0.53:53 (here a listener of the test's own,
// on UDP or on TCP alone): the proxy listens on its fallback address instead and says so.
TEST(DnsProxyNetns, TakesItsFallbackAddressWhenTheStubIsHeld) {
  bool entered = test::run_in_fresh_netns([] {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      SCOPED_TRACE(type);
      int held = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      sockaddr_in at{.sin_family = AF_INET, .sin_port = htons(53), .sin_addr = {htonl(0x7f000035)}};
      ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
      if (type == SOCK_STREAM) {
        ASSERT_EQ(::listen(held, 4), 0);
      }

      async::Runtime runtime(2);
      test::DnsProxyState state(runtime.executor());
      std::vector<std::string> log;
      auto control = state.control([&](std::string_view line) { log.emplace_back(line); });
      ASSERT_EQ(control.listen.fallback_address, "127.0.0.153");
      ASSERT_TRUE(runtime.block_on(service::start_dns_proxy(control)));
      ASSERT_TRUE(state.proxy);
      EXPECT_EQ(state.proxy->address, "127.0.0.153");
      for (bool tcp : {false, true}) EXPECT_EQ(test::dig("127.0.0.153", "doubleclick.net", tcp, true), "NXDOMAIN");
      runtime.block_on(service::stop_dns_proxy(control));
      EXPECT_TRUE(log.empty());

      // Nowhere to go: one log line and no proxy.
      control.listen.fallback_address = "";
      EXPECT_FALSE(runtime.block_on(service::start_dns_proxy(control)));
      EXPECT_FALSE(state.proxy);
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0], "dns forwarder: Address already in use");
      ::close(held);
    }
  });
  ASSERT_TRUE(entered) << "could not make a network namespace (the tests run as root)";
}

}  // namespace
}  // namespace tvx
