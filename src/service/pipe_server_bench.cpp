// Status round trips on the service's pipe: a fresh connection per request, as the application
// makes them. Prints requests per second and latency percentiles for 1 and 64 concurrent clients.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/async.hpp"
#include "service/pipe_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tvx;

struct Server {
  Server() : dir(fs::temp_directory_path() / ("tvx-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(dir);
    ::setenv("ProgramData", dir.c_str(), 1);
    path = (dir / "run" / "TunvexorService").string();
    asio::co_spawn(runtime.context(),
                   service::run_pipe_server(stop, std::make_shared<service::ServiceContext>(runtime.executor()), {.path = path}),
                   asio::detached);
    while (!fs::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    stop->set();
    runtime.shutdown();
    fs::remove_all(dir);
  }
  fs::path dir;
  std::string path;
  async::Runtime runtime{4};
  std::shared_ptr<async::Event> stop = std::make_shared<async::Event>();
};

Server& server() {
  static Server s;
  return s;
}

bool round_trip(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  static const char request[] = "{\"cmd\":\"status\"}\n";
  ok = ok && ::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL) == sizeof(request) - 1;
  char buf[512];
  std::size_t got = 0;
  while (ok) {
    auto n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok && got > 0;
}

std::mutex samples_mutex;
std::vector<double> samples;

void BM_StatusRoundTrip(benchmark::State& state) {
  const auto& path = server().path;
  std::vector<double> mine;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!round_trip(path)) state.SkipWithError("round trip failed");
    mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  {
    std::lock_guard lock(samples_mutex);
    samples.insert(samples.end(), mine.begin(), mine.end());
  }
  if (state.thread_index() == 0) {
    // Wait for the other threads' samples: Google Benchmark joins them before reporting.
  }
}

void report_percentiles(benchmark::State& state) {
  std::lock_guard lock(samples_mutex);
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = samples.back();
  samples.clear();
}

void BM_Percentiles(benchmark::State& state) {
  for (auto _ : state) {
  }
  report_percentiles(state);
}

}  // namespace

BENCHMARK(BM_StatusRoundTrip)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Percentiles)->Name("percentiles/threads:1")->Iterations(1);
BENCHMARK(BM_StatusRoundTrip)->Threads(64)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Percentiles)->Name("percentiles/threads:64")->Iterations(1);

BENCHMARK_MAIN();
