// Status round trips on the service's pipe, a fresh connection per request as the application
// makes them, against the limit of the socket itself: a bare accept/read/write/close loop written
// here, on as many threads as the service accepts on, replaying the service's own reply. Prints
// requests per second and latency percentiles for 1 and 64 clients, the ratios last.
//   pipe_server_bench [seconds per run, 3 unless given]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/unix_address.hpp"
#include "support/pipe_service.hpp"
#include "support/service_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tvx;
using Clock = std::chrono::steady_clock;
using tvx::testing::connect_to;

constexpr std::size_t kServerThreads = 4;

// One status request on a new connection; the reply, empty on failure.
std::string round_trip(const std::string& path) {
  int fd = connect_to(path);
  if (fd < 0) return {};
  static const char request[] = "{\"cmd\":\"status\"}\n";
  std::string reply;
  if (::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL) == sizeof(request) - 1) {
    char buf[512];
    for (;;) {
      auto n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// The limit: accept, read to the line feed, write the reply, close; nothing else.
struct BareLoop {
  explicit BareLoop(std::string reply_text) : reply(std::move(reply_text)) {
    path = (fs::temp_directory_path() / ("tvx-bare-" + std::to_string(::getpid()))).string();
    ::unlink(path.c_str());
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = unix_path_address(path);
    if (!addr || ::bind(listener, addr->get(), addr->len) != 0 || ::listen(listener, 4096) != 0) {
      std::perror("bare loop");
    }
    for (std::size_t i = 0; i < kServerThreads; ++i) threads.emplace_back([this] { serve(); });
  }
  ~BareLoop() {
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    for (auto& t : threads) t.join();
    ::close(listener);
    ::unlink(path.c_str());
  }
  void serve() {
    char buf[512];
    while (!stopping) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      for (;;) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0 || std::memchr(buf, '\n', static_cast<std::size_t>(n))) break;
      }
      (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }
  std::string reply, path;
  int listener = -1;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;
};

struct Figures {
  double per_second = 0, p50_us = 0, p99_us = 0;
  std::size_t failures = 0;
};

Figures measure(const std::string& path, int clients, double seconds) {
  std::mutex mutex;
  std::vector<double> samples;
  std::atomic<std::size_t> failures{0};
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      while (Clock::now() < until) {
        auto t0 = Clock::now();
        if (round_trip(path).empty()) ++failures;
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      std::lock_guard lock(mutex);
      samples.insert(samples.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  return {static_cast<double>(samples.size()) / elapsed, at(0.50), at(0.99), failures.load()};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc >= 2 ? std::atof(argv[1]) : 3.0;
  tvx::testing::InProcessPipe service(kServerThreads);
  const std::string reply = round_trip(service.path());
  if (reply.empty()) {
    std::fprintf(stderr, "the service did not answer\n");
    return 1;
  }
  BareLoop bare(reply);
  std::printf("Both servers on %zu threads; the bare loop replays the service's reply (%zu bytes); %.1f s per run.\n",
              kServerThreads, reply.size(), seconds);
  std::printf("%-8s %-9s %12s %10s %10s %9s\n", "clients", "server", "requests/s", "p50 us", "p99 us", "failures");
  struct Row {
    int clients;
    Figures ours, limit;
  };
  std::vector<Row> rows;
  for (int clients : {1, 64}) {
    // Side by side: the bare loop, then the service, then the bare loop again; its better run counts.
    Figures limit_a = measure(bare.path, clients, seconds / 2);
    Figures ours = measure(service.path(), clients, seconds);
    Figures limit_b = measure(bare.path, clients, seconds / 2);
    Figures limit = limit_a.per_second >= limit_b.per_second ? limit_a : limit_b;
    rows.push_back({clients, ours, limit});
    for (auto [name, f] : {std::pair{"service", ours}, {"bare", limit}}) {
      std::printf("%-8d %-9s %12.0f %10.1f %10.1f %9zu\n", clients, name, f.per_second, f.p50_us, f.p99_us, f.failures);
    }
  }
  std::printf("\nratios, service / bare loop (goal: rate >= 0.5, p50 with one client <= 2):\n");
  for (const auto& r : rows) {
    std::printf("%2d client%s: rate %.2f, p50 %.2f, p99 %.2f\n", r.clients, r.clients == 1 ? " " : "s", r.ours.per_second / r.limit.per_second,
                r.ours.p50_us / r.limit.p50_us, r.ours.p99_us / r.limit.p99_us);
  }
  return 0;
}
