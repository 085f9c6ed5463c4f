// The request reader on its worst line, alone and under load: a status request of 256 KiB whose
// other members are 32,765 distinct 3-letter keys. Prints the time one parse of that line takes,
// then the latency of disconnect requests on the pipe (one started every 20 ms), idle and while
// 32 clients send three such lines each (a fresh connection per request, as the application
// makes them).
//   pipe_request_bench [parse runs, 5 unless given]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "protocol/request.hpp"
#include "support/pipe_service.hpp"
#include "support/service_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kKeys = 32765;
constexpr int kClients = 32;
constexpr int kLinesPerClient = 3;

std::string worst_line() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr std::size_t base = sizeof kAlphabet - 1;
  std::string line = "{\"cmd\":\"status\"";
  for (std::size_t i = 0, made = 0; made < kKeys; ++i) {
    const std::string key{kAlphabet[i / (base * base) % base], kAlphabet[i / base % base], kAlphabet[i % base]};
    if (key == "cmd") continue;
    line += ",\"" + key + "\":0";
    ++made;
  }
  line += "}\n";
  return line;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Latencies {
  std::vector<double> ms;
  std::size_t failures = 0;
};

// Disconnect requests started every 20 ms, each on a connection of its own, while `busy` holds
// (at least `least` of them): a stall counts for as long as it lasts, not once.
Latencies disconnects(const std::string& path, const std::atomic<bool>& busy, std::size_t least) {
  std::vector<std::future<double>> asked;  // the latency, or a negative value for a failure
  while (busy.load() || asked.size() < least) {
    asked.push_back(std::async(std::launch::async, [&path] {
      const auto t0 = Clock::now();
      auto reply = tvx::testing::try_exchange(path, "{\"cmd\":\"disconnect\"}\n", 30s);
      return reply && reply->starts_with("{\"ok\":true") ? ms_since(t0) : -1.0;
    }));
    std::this_thread::sleep_for(20ms);
  }
  Latencies out;
  for (auto& f : asked) {
    const double ms = f.get();
    if (ms < 0) {
      ++out.failures;
    } else {
      out.ms.push_back(ms);
    }
  }
  return out;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void print(const char* what, const Latencies& l) {
  std::printf("%-40s p50 %9.2f ms  p90 %9.2f ms  max %9.2f ms  (%zu answered, %zu failed)\n", what,
              quantile(l.ms, 0.5), quantile(l.ms, 0.9), quantile(l.ms, 1), l.ms.size(), l.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string line = worst_line();
  const std::string_view request = std::string_view(line).substr(0, line.size() - 1);

  std::vector<double> parse_ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto parsed = tvx::protocol::parse_request(request);
    parse_ms.push_back(ms_since(t0));
    if (!parsed || !std::holds_alternative<tvx::protocol::Status>(*parsed)) {
      std::fprintf(stderr, "the worst line did not parse as a status request\n");
      return 1;
    }
  }
  std::printf("worst line: %zu bytes, %zu keys besides \"cmd\"\n", line.size(), kKeys);
  std::printf("%-40s p50 %9.2f ms  (%d runs)\n", "parse", quantile(parse_ms, 0.5), runs);

  tvx::testing::InProcessPipe service(4);
  std::atomic<bool> busy{false};
  print("disconnect, idle", disconnects(service.path(), busy, 20));

  std::atomic<int> answered{0};
  busy = true;
  std::vector<std::thread> load;
  std::atomic<int> running{kClients};
  for (int c = 0; c < kClients; ++c) {
    load.emplace_back([&] {
      for (int i = 0; i < kLinesPerClient; ++i) {
        auto reply = tvx::testing::try_exchange(service.path(), line, 60s);
        if (reply && reply->starts_with("{\"ok\":true")) ++answered;
      }
      if (--running == 0) busy = false;
    });
  }
  const auto t0 = Clock::now();
  Latencies loaded = disconnects(service.path(), busy, 1);
  const double load_s = ms_since(t0) / 1000;
  for (auto& t : load) t.join();
  char what[64];
  std::snprintf(what, sizeof what, "disconnect, %d clients x %d worst lines", kClients, kLinesPerClient);
  print(what, loaded);
  std::printf("%-40s %d of %d answered in %.2f s\n", "the load's lines", answered.load(), kClients * kLinesPerClient,
              load_s);
  return 0;
}
