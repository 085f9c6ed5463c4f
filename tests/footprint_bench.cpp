// The service's footprint: the real `tunvexor --service` started as the tests start it, its time
// from exec to a pipe that accepts, then at rest its resident size (anonymous and file pages)
// and its threads by name; then the same for a service holding a tunnel with ad blocking (a
// local OpenVPN server in network namespaces made for the run). Medians over N starts (5 unless
// given). As root:
//
//   footprint_bench [--starts N] [--program PATH]   (PATH: another build's executable)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/service_process.hpp"
#include "support/tunnel.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tvx::testing::ServiceProcess;

constexpr auto REST = 1s;  // what "at rest" waits after the pipe answers (or the tunnel is up)

struct Footprint {
  long rss_kib = 0, anon_kib = 0, file_kib = 0, shmem_kib = 0, threads = 0;
  std::map<std::string, int> thread_names;  // name -> how many
};

long status_field(const std::string& text, std::string_view key) {
  auto at = text.find("\n" + std::string(key) + ":");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size() + 2);
}

Footprint footprint_of(pid_t pid) {
  const auto proc = fs::path("/proc") / std::to_string(pid);
  std::ifstream in(proc / "status");
  std::string text = "\n" + std::string(std::istreambuf_iterator<char>(in), {});
  Footprint f{status_field(text, "VmRSS"), status_field(text, "RssAnon"), status_field(text, "RssFile"),
              status_field(text, "RssShmem"), status_field(text, "Threads"), {}};
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) ++f.thread_names[name];
  }
  return f;
}

// Exec of the service (its pid's executable becomes ours; the harness's shell runs before) to the
// first connection its pipe accepts, polled every 100 us; negative when it never got there.
double exec_to_ready_ms(const ServiceProcess& service, const fs::path& program) {
  const auto exe = fs::path("/proc") / std::to_string(service.pid()) / "exe";
  const auto until = Clock::now() + 10s;
  std::error_code ec;
  while (fs::read_symlink(exe, ec) != program) {
    if (Clock::now() > until) return -1;
    std::this_thread::sleep_for(100us);
  }
  const auto exec = Clock::now();
  while (!tvx::testing::accepts(service.socket_path())) {
    if (Clock::now() > until) return -1;
    std::this_thread::sleep_for(100us);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - exec).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void print_footprint(const char* what, const Footprint& f) {
  std::printf("%s\n  resident %6.1f MiB (anonymous %.1f, file %.1f, shared memory %.1f), threads %ld:", what,
              static_cast<double>(f.rss_kib) / 1024, static_cast<double>(f.anon_kib) / 1024,
              static_cast<double>(f.file_kib) / 1024, static_cast<double>(f.shmem_kib) / 1024, f.threads);
  for (const auto& [name, n] : f.thread_names) std::printf(" %s x%d", name.c_str(), n);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 5;
  std::string program = TVX_EXE;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--starts" && i + 1 < argc) {
      starts = std::atoi(argv[++i]);
    } else if (std::string_view(argv[i]) == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--starts N] [--program PATH]\n", argv[0]);
      return 2;
    }
  }
  if (starts < 1 || starts > 100 || ::geteuid() != 0) {
    std::fprintf(stderr, "needs root; starts: 1 to 100\n");
    return 2;
  }
  std::error_code ec;
  const fs::path exe = fs::canonical(program, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), ec.message().c_str());
    return 2;
  }

  std::vector<double> ready_ms;
  std::vector<Footprint> rest;
  for (int i = 0; i < starts; ++i) {
    ServiceProcess service({.program = exe.string()});
    double ms = exec_to_ready_ms(service, exe);
    if (ms < 0 || !service.wait_ready()) {
      std::fprintf(stderr, "the service did not start:\n%s", service.log().c_str());
      return 1;
    }
    ready_ms.push_back(ms);
    std::this_thread::sleep_for(REST);
    rest.push_back(footprint_of(service.pid()));
    service.stop();
  }
  std::ranges::sort(rest, {}, &Footprint::rss_kib);
  std::printf("the service, %d starts: exec to a ready pipe %.1f ms (median; fastest %.1f)\n", starts,
              median(ready_ms), *std::ranges::min_element(ready_ms));
  print_footprint("at rest (median start by resident size)", rest[rest.size() / 2]);

  tvx::test::Tunnel tunnel;
  tunnel.program = exe.string();
  if (auto started = tunnel.start(); !started || !tunnel.wait_for_server_tunnel()) {
    std::fprintf(stderr, "tunnel set-up: %s\n", started ? "the server did not come up" : started.error().c_str());
    return 1;
  }
  tunnel.connect("secret", true, true);
  auto status = tunnel.wait_for([](const auto& s) { return s.value("state", "") != "connecting"; }, 20s, 10ms);
  if (status.value("state", "") != "connected" || status.value("block_ads", false) != true) {
    std::fprintf(stderr, "not connected with ad blocking: %s\n", status.dump().c_str());
    return 1;
  }
  std::this_thread::sleep_for(REST);
  print_footprint("with a tunnel and ad blocking (kill switch on)", footprint_of(tunnel.service->pid()));
  tunnel.request({{"cmd", "disconnect"}});
  return 0;
}
