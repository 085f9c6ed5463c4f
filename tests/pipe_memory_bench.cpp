// The service's memory under a flood of local clients: the real executable, thousands of idle
// connections and long partial request lines, with its resident size printed at each step and
// whether it still answers. Run as root: build/release/pipe_memory_bench [--idle N] [--long N].
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.hpp"

namespace {

using namespace std::chrono_literals;
using tvx::testing::ServiceProcess;

// "VmRSS" or "VmHWM" of a process, in KiB.
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The service's own process: the shell of the test support execs it, so the pid is the same.
void report(const ServiceProcess& service, const char* step) {
  bool answers = false;
  auto reply = tvx::testing::try_exchange(service.socket_path(), "{\"cmd\":\"status\"}\n", 5s);
  answers = reply && reply->find("\"ok\":true") != std::string::npos;
  std::printf("%-44s rss %7ld KiB  peak %7ld KiB  answers %s\n", step, status_kib(service.pid(), "VmRSS"),
              status_kib(service.pid(), "VmHWM"), answers ? "yes" : "NO");
}

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int idle = 3000, long_lines = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--idle") idle = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--long") long_lines = std::stoi(argv[i + 1]);
  }
  ServiceProcess service;
  if (!service.wait_ready()) {
    std::fprintf(stderr, "the service did not start:\n%s", service.log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(200ms);
  report(service, "started");

  std::vector<int> fds;
  for (int i = 0; i < idle; ++i) {
    int fd = connect_to(service.socket_path());
    if (fd >= 0) fds.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  report(service, (std::to_string(fds.size()) + " idle connections").c_str());

  const std::string part = "{\"cmd\":\"status\",\"x\":\"" + std::string(200 * 1024, 'a');
  std::vector<int> longs;
  for (int i = 0; i < long_lines; ++i) {
    int fd = connect_to(service.socket_path());
    if (fd < 0) continue;
    (void)::send(fd, part.data(), part.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    longs.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  report(service, ("+ " + std::to_string(longs.size()) + " lines of 200 KiB without an end").c_str());

  for (int fd : fds) ::close(fd);
  for (int fd : longs) ::close(fd);
  std::this_thread::sleep_for(500ms);
  report(service, "all closed");
  return 0;
}
