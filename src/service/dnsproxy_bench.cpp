// Benchmarks of the DNS proxy (never timed assertions).
//   dnsproxy_bench                 check_blocked alone (Google Benchmark)
//   dnsproxy_bench --dnsperf [s] [load]   as root (load: one of "all blocked", "all forwarded",
//                                  "20/80 mix"; all three unless given): dnsperf against Tunvexor's proxy, dnsmasq and unbound
//                                  side by side in a fresh network namespace, the same block list,
//                                  the same TTL 0 upstream, the same cores; prints ratios last.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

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

// Cores: the three servers share kServerCores (the proxy's runtime threads and unbound's
// threads, as many as the proxy has receive loops); the upstream and dnsperf have their own.
constexpr int kLoops = 4;
constexpr const char* kServerCores = "0-3";
constexpr int kUpstreamFirstCore = 4, kUpstreamThreads = 3;
constexpr const char* kDnsperfCores = "7-14";

struct Figures {
  double qps = 0, latency_ms = 0;
  std::string codes;
};

// As fast as each server goes (500 queries outstanding), or at a fixed rate that every one keeps
// up with: there the average latency is the server's own, not the length of its queue.
constexpr const char* kFlatOut = " -c 64 -T 8 -q 500";
constexpr const char* kFixedRate = " -c 64 -T 8 -q 500 -Q 5000";

Figures run_dnsperf(const std::string& server, const std::string& file, int seconds, const char* load = kFlatOut) {
  std::string out = test::run_capture(std::string("taskset -c ") + kDnsperfCores + " dnsperf -s " + server + " -d " + file +
                                      " -l " + std::to_string(seconds) + load + " 2>&1");
  Figures f;
  if (auto at = out.find("Queries per second:"); at != std::string::npos) f.qps = std::atof(out.c_str() + at + 19);
  if (auto at = out.find("Average Latency (s):"); at != std::string::npos) f.latency_ms = std::atof(out.c_str() + at + 20) * 1000;
  if (auto at = out.find("Response codes:"); at != std::string::npos) f.codes = out.substr(at + 16, out.find('\n', at) - at - 16);
  if (auto at = out.find("Queries lost:"); at != std::string::npos) {
    f.codes += ", lost" + out.substr(at + 13, out.find('\n', at) - at - 13);
  }
  return f;
}

void pin_to(int first, int count) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (int c = first; c < first + count; ++c) CPU_SET(c, &cpus);
  sched_setaffinity(0, sizeof cpus, &cpus);
}

// The upstream all three forward to: answers every query at once with one A record, TTL 0,
// so nothing may be kept; a thread per core on SO_REUSEPORT sockets, batches of 32 per call.
class Upstream {
 public:
  explicit Upstream(const char* ip) {
    for (int t = 0; t < kUpstreamThreads; ++t) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(53);
      inet_pton(AF_INET, ip, &at.sin_addr);
      timeval tv{0, 200000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) std::perror("upstream bind");
      threads_.emplace_back([this, fd, t] {
        pin_to(kUpstreamFirstCore + t, 1);
        serve(fd);
        close(fd);
      });
    }
  }
  ~Upstream() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  void serve(int fd) {
    constexpr int kBatch = 32;
    std::array<std::array<std::uint8_t, 512>, kBatch> bufs;
    std::array<sockaddr_storage, kBatch> names;
    std::array<iovec, kBatch> iovs;
    std::array<mmsghdr, kBatch> msgs;
    while (!stop_) {
      for (int i = 0; i < kBatch; ++i) {
        iovs[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof names[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
      if (n <= 0) continue;
      for (int i = 0; i < n; ++i) {
        auto& b = bufs[i];
        // The question ends the answer's copy; an OPT record behind it is left out.
        std::size_t len = 12;
        while (len < msgs[i].msg_len && b[len] != 0 && b[len] < 64) len += 1 + b[len];
        len += 5;
        if (msgs[i].msg_len < 17 || len > msgs[i].msg_len || len + 16 > b.size()) {
          iovs[i].iov_len = 0;
          continue;
        }
        b[2] = static_cast<std::uint8_t>(0x80 | (b[2] & 0x01));
        b[3] = 0x80;
        b[4] = 0, b[5] = 1, b[6] = 0, b[7] = 1, b[8] = b[9] = b[10] = b[11] = 0;
        const std::uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 192, 0, 2, 1};  // TTL 0
        std::memcpy(b.data() + len, rr, sizeof rr);
        iovs[i].iov_len = len + sizeof rr;
      }
      sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
    }
  }

  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

int dnsperf_side_by_side(int seconds, std::string_view only) {
  bool entered = test::run_in_fresh_netns([seconds, only] {
    test::TempDir dir("dnsbench");
    Upstream upstream("127.0.0.2");
    pin_to(0, kLoops);  // this thread, so the runtime's threads and the server children inherit it

    auto names = listed_names();
    // Caches off everywhere: dnsmasq keeps none; unbound's caches hold nothing of a TTL 0 answer.
    std::vector<std::string> dnsmasq_argv = test::dnsmasq_argv("127.0.0.54", {});
    dnsmasq_argv.insert(dnsmasq_argv.end(), {"--server=127.0.0.2", "--dns-forward-max=1000"});
    std::string dnsmasq_shown;
    for (const auto& a : dnsmasq_argv) dnsmasq_shown += a + " ";
    std::string unbound_extra = "  num-threads: " + std::to_string(kLoops) +
                                "\n  so-reuseport: yes\n  do-not-query-localhost: no\n  msg-cache-size: 0\n"
                                "  rrset-cache-size: 0\n  prefetch: no\n  serve-expired: no\n  local-zone: \"test.\" nodefault\n";
    for (const auto& n : names) {
      dnsmasq_argv.push_back("--address=/" + n + "/");
      unbound_extra += "  local-zone: \"" + n + ".\" always_nxdomain\n";
    }
    unbound_extra += "forward-zone:\n  name: \".\"\n  forward-addr: 127.0.0.2\n";
    std::string conf = test::unbound_conf("127.0.0.55", dir.path.string(), unbound_extra);
    conf.replace(conf.find("  num-threads: 1\n"), 17, "");
    test::Child dnsmasq(dnsmasq_argv);
    test::Child unbound({"unbound", "-d", "-c", dir.write("unbound.conf", conf)});

    async::Runtime runtime(kLoops);
    async::AsyncMutex lock(runtime.executor());
    std::optional<service::DnsProxy> proxy;
    std::mutex ads_mutex;
    std::shared_ptr<service::BlockedCounter> ads_counter;
    auto upstreams = std::make_shared<service::DnsUpstreams>();
    upstreams->list = {*service::parse_socket_address("127.0.0.2:53")};
    upstreams->fallback = upstreams->list;
    service::DnsProxyControl control{lock, proxy, ads_mutex, ads_counter, upstreams, [](std::string_view l) { std::cerr << l << "\n"; }};
    control.limits.receive_loops = kLoops;
    if (!runtime.block_on(service::start_dns_proxy(control))) return;
    for (auto server : {"127.0.0.2", "127.0.0.53", "127.0.0.54", "127.0.0.55"}) {
      if (!test::wait_for_answer(server, "ready.forwarded.test", "192.0.2.1")) std::cerr << server << " is not answering\n";
    }

    std::printf("Servers on cores %s; upstream 127.0.0.2 (%d threads, cores %d-%d, every answer TTL 0); dnsperf on cores %s\n"
                "(-c 64 -T 8 -q 500, %d s per run); the same %zu listed names in each server.\n",
                kServerCores, kUpstreamThreads, kUpstreamFirstCore, kUpstreamFirstCore + kUpstreamThreads - 1, kDnsperfCores,
                seconds, names.size());
    std::printf("tunvexor 127.0.0.53: %d receive loops (SO_REUSEPORT), runtime of %d threads, %zu forwards in flight, no cache\n",
                kLoops, kLoops, control.limits.forwards_in_flight);
    std::printf("dnsmasq  127.0.0.54: %s--address=/NAME/ for each listed name (one thread by design)\n", dnsmasq_shown.c_str());
    std::printf("unbound  127.0.0.55: %s", conf.substr(0, conf.find("  local-zone:")).c_str());
    std::printf("  local-zone: \"NAME.\" always_nxdomain for each listed name\n%s\n", conf.substr(conf.find("forward-zone:")).c_str());

    // What dnsperf gets from the upstream itself: the ceiling of this load generator here.
    std::string plain = dir.write("queries-upstream", query_file(0));
    Figures ceiling = run_dnsperf("127.0.0.2", plain, seconds);
    std::printf("dnsperf against the upstream itself: %.0f queries/s, %.3f ms (the load generator's ceiling here)\n", ceiling.qps,
                ceiling.latency_ms);

    struct Row {
      const char* label;
      Figures ours, masq, unb;
      bool fixed_rate = false;
    };
    std::vector<Row> rows;
    for (auto [label, percent] : {std::pair{"all blocked", 100}, {"all forwarded", 0}, {"20/80 mix", 20}}) {
      if (!only.empty() && only != label) continue;
      std::string file = dir.write("queries-" + std::to_string(percent), query_file(percent));
      Row row{label, {}, {}, {}};
      row.ours = run_dnsperf("127.0.0.53", file, seconds);
      row.masq = run_dnsperf("127.0.0.54", file, seconds);
      row.unb = run_dnsperf("127.0.0.55", file, seconds);
      rows.push_back(row);
      Row paced{label, run_dnsperf("127.0.0.53", file, seconds, kFixedRate), run_dnsperf("127.0.0.54", file, seconds, kFixedRate),
                run_dnsperf("127.0.0.55", file, seconds, kFixedRate), true};
      rows.push_back(paced);
      std::printf("%-14s response codes: tunvexor %s | dnsmasq %s | unbound %s\n", label, row.ours.codes.c_str(),
                  row.masq.codes.c_str(), row.unb.codes.c_str());
    }
    std::printf("\n%-24s %-9s %12s %10s %12s %12s\n", "load", "server", "queries/s", "avg ms", "qps ratio", "latency ratio");
    for (const auto& r : rows) {
      std::string label = std::string(r.label) + (r.fixed_rate ? " @5000/s" : "");
      std::printf("%-24s %-9s %12.0f %10.3f\n", label.c_str(), "tunvexor", r.ours.qps, r.ours.latency_ms);
      std::printf("%-24s %-9s %12.0f %10.3f %12.2f %12.2f\n", "", "dnsmasq", r.masq.qps, r.masq.latency_ms, r.ours.qps / r.masq.qps,
                  r.ours.latency_ms / r.masq.latency_ms);
      std::printf("%-24s %-9s %12.0f %10.3f %12.2f %12.2f\n", "", "unbound", r.unb.qps, r.unb.latency_ms, r.ours.qps / r.unb.qps,
                  r.ours.latency_ms / r.unb.latency_ms);
    }
    std::printf("(ratios are Tunvexor / other: qps above 1 and latency below 1 mean Tunvexor is ahead; at a fixed\n"
                " rate the qps are equal by design and only the latency ratio says something)\n");
    runtime.block_on(service::stop_dns_proxy(control));
  });
  return entered ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--dnsperf") == 0) return dnsperf_side_by_side(argc >= 3 ? std::atoi(argv[2]) : 10, argc >= 4 ? argv[3] : "");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
