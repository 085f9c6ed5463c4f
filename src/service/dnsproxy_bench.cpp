// Benchmarks of the DNS proxy (never timed assertions).
//   dnsproxy_bench                 check_blocked alone (Google Benchmark)
//   dnsproxy_bench --dnsperf [s] [load] [rounds]   as root (load: one of "all blocked",
//                                  "all forwarded", "20/80 mix"; all three unless given or empty):
//                                  dnsperf against Tunvexor's proxy, dnsmasq and unbound side by
//                                  side in a fresh network namespace, the same block list, the
//                                  same TTL 0 upstream, the same cores, in rounds (3 unless given)
//                                  that take the servers in turn; prints medians and ratios last.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "support/dns_proxy_state.hpp"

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
// up with: there the average latency is the server's own, not the length of its queue. The wider
// load is tried against the reflector only, to see whether more clients and outstanding queries
// lift the load generator's ceiling.
constexpr const char* kFlatOut = " -c 64 -T 8 -q 500";
constexpr const char* kWiderFlatOut = " -c 256 -T 8 -q 2000";
constexpr const char* kFixedRate = " -c 64 -T 8 -q 500 -Q 5000";
// A flat-out figure at this share of the ceiling or above is the load generator's, not the server's.
constexpr double kCapped = 0.85;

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
// On more cores, while no server is measured, it is the reflector that shows the load
// generator's own ceiling.
class Upstream {
 public:
  Upstream(const char* ip, int first_core, int threads) {
    for (int t = 0; t < threads; ++t) {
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
      threads_.emplace_back([this, fd, core = first_core + t] {
        pin_to(core, 1);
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

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

template <class Of>
Spread summary(const std::vector<Figures>& runs, Of of) {
  std::vector<double> values;
  for (const auto& f : runs) values.push_back(of(f));
  return spread_of(std::move(values));
}

// Tunvexor's figure over the other's, round by round: the two ran next to each other.
template <class Of>
Spread ratios(const std::vector<Figures>& ours, const std::vector<Figures>& other, Of of) {
  std::vector<double> values;
  for (std::size_t i = 0; i < std::min(ours.size(), other.size()); ++i) {
    if (of(other[i]) > 0) values.push_back(of(ours[i]) / of(other[i]));
  }
  return spread_of(std::move(values));
}

int dnsperf_side_by_side(int seconds, std::string_view only, int rounds) {
  bool entered = test::run_in_fresh_netns([seconds, only, rounds] {
    test::TempDir dir("dnsbench");
    Upstream upstream("127.0.0.2", kUpstreamFirstCore, kUpstreamThreads);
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
    test::DnsProxyState state(runtime.executor(), {"127.0.0.2:53"}, {"127.0.0.2:53"});
    auto control = state.control([](std::string_view l) { std::cerr << l << "\n"; });
    control.limits.receive_loops = kLoops;
    if (!runtime.block_on(service::start_dns_proxy(control))) return;
    for (auto server : {"127.0.0.2", "127.0.0.53", "127.0.0.54", "127.0.0.55"}) {
      if (!test::wait_for_answer(server, "ready.forwarded.test", "192.0.2.1")) std::cerr << server << " is not answering\n";
    }

    std::printf("Servers on cores %s; upstream 127.0.0.2 (%d threads, cores %d-%d, every answer TTL 0); dnsperf on cores %s\n"
                "(%s, %d s per run, %d rounds); the same %zu listed names in each server.\n",
                kServerCores, kUpstreamThreads, kUpstreamFirstCore, kUpstreamFirstCore + kUpstreamThreads - 1, kDnsperfCores,
                kFlatOut + 1, seconds, rounds, names.size());
    std::printf("tunvexor 127.0.0.53: %d receive loops (SO_REUSEPORT), runtime of %d threads, %zu forwards in flight, no cache\n",
                kLoops, kLoops, control.limits.forwards_in_flight);
    std::printf("dnsmasq  127.0.0.54: %s--address=/NAME/ for each listed name (one thread by design)\n", dnsmasq_shown.c_str());
    std::printf("unbound  127.0.0.55: %s", conf.substr(0, conf.find("  local-zone:")).c_str());
    std::printf("  local-zone: \"NAME.\" always_nxdomain for each listed name\n%s\n", conf.substr(conf.find("forward-zone:")).c_str());

    // What dnsperf gets from the upstream itself, and from a reflector on every core but its own
    // (the servers idle meanwhile), so that the reflector is not what limits it: the load
    // generator's own ceiling, once as the servers are loaded and once wider.
    std::string plain = dir.write("queries-upstream", query_file(0));
    Figures bare = run_dnsperf("127.0.0.2", plain, seconds);
    std::printf("dnsperf against the upstream itself: %.0f queries/s, %.3f ms\n", bare.qps, bare.latency_ms);
    const int reflector_cores = kUpstreamFirstCore + kUpstreamThreads;
    Upstream reflector("127.0.0.3", 0, reflector_cores);
    bool wider_lifts = false;
    {
      Figures as_loaded = run_dnsperf("127.0.0.3", plain, seconds);
      Figures wider = run_dnsperf("127.0.0.3", plain, seconds, kWiderFlatOut);
      std::printf("dnsperf against a reflector on cores 0-%d: %.0f queries/s (%s), %.0f queries/s (%s):\n  %s\n",
                  reflector_cores - 1, as_loaded.qps, kFlatOut + 1, wider.qps, kWiderFlatOut + 1,
                  (wider_lifts = wider.qps > 1.1 * as_loaded.qps)
                      ? "more clients and queries outstanding lift the ceiling; the servers are loaded the narrower way"
                      : "more clients and queries outstanding do not lift it: dnsperf's own cores are the limit, and none is free");
    }

    // Rounds take the servers in turn, each round starting with the next one, so that a change in
    // the machine's load falls on all alike; medians and per-round ratios are shown. A flat-out
    // round measures the reflector too: the ceiling of that moment.
    const std::array<const char*, 4> servers = {"127.0.0.53", "127.0.0.54", "127.0.0.55", "127.0.0.3"};
    const std::array<const char*, 3> names_shown = {"tunvexor", "dnsmasq", "unbound"};
    struct Row {
      std::string label;
      bool fixed_rate = false;
      std::array<std::vector<Figures>, 4> runs;
    };
    std::vector<Row> rows;
    for (auto [label, percent] : {std::pair{"all blocked", 100}, {"all forwarded", 0}, {"20/80 mix", 20}}) {
      if (!only.empty() && only != label) continue;
      std::string file = dir.write("queries-" + std::to_string(percent), query_file(percent));
      for (bool fixed_rate : {false, true}) {
        Row row{std::string(label) + (fixed_rate ? " @5000/s" : ""), fixed_rate, {}};
        const int measured = fixed_rate ? 3 : 4;
        for (int r = 0; r < rounds; ++r) {
          for (int k = 0; k < measured; ++k) {
            const auto at = static_cast<std::size_t>((r + k) % measured);
            row.runs[at].push_back(run_dnsperf(servers[at], file, seconds, fixed_rate ? kFixedRate : kFlatOut));
          }
        }
        if (!fixed_rate) {
          std::printf("%-14s response codes (first round): tunvexor %s | dnsmasq %s | unbound %s\n", label,
                      row.runs[0][0].codes.c_str(), row.runs[1][0].codes.c_str(), row.runs[2][0].codes.c_str());
        }
        rows.push_back(std::move(row));
      }
    }

    std::printf("\nMedians of %d rounds, the spread (lowest-highest) beside each; ratios per round, then their median.\n", rounds);
    std::printf("%-22s %-9s %20s %20s %18s %18s\n", "load", "server", "queries/s", "avg ms", "qps ratio", "latency ratio");
    auto qps = [](const Figures& f) { return f.qps; };
    auto latency = [](const Figures& f) { return f.latency_ms; };
    for (const auto& r : rows) {
      for (std::size_t s = 0; s < 3; ++s) {
        const auto q = summary(r.runs[s], qps), l = summary(r.runs[s], latency);
        std::printf("%-22s %-9s %8.0f (%4.0fk-%4.0fk) %7.3f (%.2f-%.2f)", s == 0 ? r.label.c_str() : "", names_shown[s], q.median,
                    q.low / 1000, q.high / 1000, l.median, l.low, l.high);
        if (s > 0) {
          const auto qr = ratios(r.runs[0], r.runs[s], qps), lr = ratios(r.runs[0], r.runs[s], latency);
          std::printf(" %5.2f (%.2f-%.2f) %5.2f (%.2f-%.2f)", qr.median, qr.low, qr.high, lr.median, lr.low, lr.high);
        }
        std::printf("\n");
      }
      if (r.fixed_rate) continue;
      const auto share = ratios(r.runs[0], r.runs[3], qps);
      const auto ceiling = summary(r.runs[3], qps);
      std::printf("%-22s %-9s %8.0f (%4.0fk-%4.0fk)  the load generator's ceiling; Tunvexor reached %.0f%% of it\n", "",
                  "reflector", ceiling.median, ceiling.low / 1000, ceiling.high / 1000, 100 * share.median);
      if (share.median >= kCapped) {
        std::printf("%-22s ^ capped by dnsperf, not by Tunvexor: its qps ratios here are floors (more dnsperf clients\n"
                    "%-22s   %s lift the ceiling, see above); the latency at 5000/s compares the servers\n",
                    "", "", wider_lifts ? "can" : "cannot");
      }
    }
    std::printf("(ratios are Tunvexor / other: qps above 1 and latency below 1 mean Tunvexor is ahead; at a fixed\n"
                " rate the qps are equal by design and only the latency ratio says something)\n");
    runtime.block_on(service::stop_dns_proxy(control));
  });
  return entered ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--dnsperf") == 0) {
    return dnsperf_side_by_side(argc >= 3 ? std::atoi(argv[2]) : 10, argc >= 4 ? argv[3] : "",
                                argc >= 5 ? std::max(1, std::atoi(argv[4])) : 3);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
