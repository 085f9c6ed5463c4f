// Benchmarks of the DNS proxy (never timed assertions).
//   dnsproxy_bench                 check_blocked alone (Google Benchmark)
//   dnsproxy_bench --dnsperf [s]   as root: dnsperf against Tunvexor's proxy, dnsmasq and unbound
//                                  side by side in a fresh network namespace, the same block list,
//                                  the same upstream, the same two cores; prints ratios.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>

#include "base/async.hpp"
#include "service/block_list.hpp"
#include "service/dns_query_testing.hpp"
#include "service/dnsproxy.hpp"
#include "support/dns_peers.hpp"

namespace {

using namespace tvx;

using service::testing::query_for;

void BM_CheckBlocked(benchmark::State& state, std::string_view name) {
  const auto q = query_for(name);
  std::atomic<std::uint64_t> counter{0};
  for (auto _ : state) benchmark::DoNotOptimize(service::check_blocked(q, counter));
}
BENCHMARK_CAPTURE(BM_CheckBlocked, blocked, "pixel.ads.doubleclick.net");
BENCHMARK_CAPTURE(BM_CheckBlocked, allowed, "www.some-news-site.example.com");

std::vector<std::string> listed_names() {
  std::vector<std::string> names(service::BLOCK_SET().begin(), service::BLOCK_SET().end());
  std::sort(names.begin(), names.end());
  return names;
}

// A dnsperf query file: `blocked_percent` of the lines name something below a listed domain.
std::string query_file(int blocked_percent) {
  auto names = listed_names();
  std::string out;
  for (int i = 0; i < 50000; ++i) {
    if (i % 100 < blocked_percent) out += "q" + std::to_string(i) + "." + names[i % names.size()] + " A\n";
    else out += "q" + std::to_string(i) + ".forwarded.test A\n";
  }
  return out;
}

struct Figures {
  double qps = 0, latency_ms = 0;
};

Figures run_dnsperf(const std::string& server, const std::string& file, int seconds) {
  std::string out = test::run_capture("taskset -c 2,3 dnsperf -s " + server + " -d " + file + " -l " +
                                      std::to_string(seconds) + " -c 20 -T 2 -q 200 2>&1");
  Figures f;
  if (auto at = out.find("Queries per second:"); at != std::string::npos) f.qps = std::atof(out.c_str() + at + 19);
  if (auto at = out.find("Average Latency (s):"); at != std::string::npos) f.latency_ms = std::atof(out.c_str() + at + 20) * 1000;
  return f;
}

int dnsperf_side_by_side(int seconds) {
  bool entered = test::run_in_fresh_netns([seconds] {
    test::TempDir dir("dnsbench");
    // The servers share cores 0 and 1; dnsperf runs on 2 and 3.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    CPU_SET(1, &cpus);
    sched_setaffinity(0, sizeof cpus, &cpus);

    test::Child upstream([] {
      auto argv = test::dnsmasq_argv("127.0.0.2", {"#/192.0.2.1"});
      argv.insert(argv.begin(), {"taskset", "-c", "4"});
      return argv;
    }());
    auto names = listed_names();
    auto dnsmasq_argv = test::dnsmasq_argv("127.0.0.54", {});
    dnsmasq_argv.push_back("--server=127.0.0.2");
    std::string unbound_extra = "  num-threads: 2\n  so-reuseport: yes\n";
    for (const auto& n : names) {
      dnsmasq_argv.push_back("--address=/" + n + "/");
      unbound_extra += "  local-zone: \"" + n + ".\" always_nxdomain\n";
    }
    unbound_extra += "forward-zone:\n  name: \".\"\n  forward-addr: 127.0.0.2\n";
    std::string conf = test::unbound_conf("127.0.0.55", dir.path.string(), unbound_extra);
    conf.replace(conf.find("  num-threads: 1\n"), 17, "");
    test::Child dnsmasq(dnsmasq_argv);
    test::Child unbound({"unbound", "-d", "-c", dir.write("unbound.conf", conf)});

    async::Runtime runtime(2);
    async::AsyncMutex lock(runtime.executor());
    std::optional<service::DnsProxy> proxy;
    std::mutex ads_mutex;
    std::shared_ptr<service::BlockedCounter> ads_counter;
    auto upstreams = std::make_shared<service::DnsUpstreams>();
    upstreams->list = {*service::parse_socket_address("127.0.0.2:53")};
    upstreams->fallback = upstreams->list;
    service::DnsProxyControl control{lock, proxy, ads_mutex, ads_counter, upstreams, [](std::string_view l) { std::cerr << l << "\n"; }};
    if (!runtime.block_on(service::start_dns_proxy(control))) return;
    for (auto server : {"127.0.0.2", "127.0.0.53", "127.0.0.54", "127.0.0.55"}) {
      if (!test::wait_for_answer(server, "ready.forwarded.test", "192.0.2.1")) std::cerr << server << " is not answering\n";
    }

    std::printf("%-14s %-9s %12s %10s %12s %12s\n", "load", "server", "queries/s", "avg ms", "qps ratio", "latency ratio");
    for (auto [label, percent] : {std::pair{"all blocked", 100}, {"all forwarded", 0}, {"20/80 mix", 20}}) {
      std::string file = dir.write("queries-" + std::to_string(percent), query_file(percent));
      Figures ours = run_dnsperf("127.0.0.53", file, seconds);
      Figures masq = run_dnsperf("127.0.0.54", file, seconds);
      Figures unb = run_dnsperf("127.0.0.55", file, seconds);
      std::printf("%-14s %-9s %12.0f %10.3f\n", label, "tunvexor", ours.qps, ours.latency_ms);
      std::printf("%-14s %-9s %12.0f %10.3f %12.2f %12.2f\n", "", "dnsmasq", masq.qps, masq.latency_ms, ours.qps / masq.qps,
                  ours.latency_ms / masq.latency_ms);
      std::printf("%-14s %-9s %12.0f %10.3f %12.2f %12.2f\n", "", "unbound", unb.qps, unb.latency_ms, ours.qps / unb.qps,
                  ours.latency_ms / unb.latency_ms);
    }
    std::printf("(ratios are Tunvexor / other: qps above 1 and latency below 1 mean Tunvexor is ahead)\n");
    runtime.block_on(service::stop_dns_proxy(control));
  });
  return entered ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--dnsperf") == 0) return dnsperf_side_by_side(argc >= 3 ? std::atoi(argv[2]) : 10);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
