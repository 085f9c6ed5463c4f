// The service's memory under a flood of local clients: the real executable, thousands of idle
// connections and long partial request lines, with its resident size printed at each step and
// whether it still answers root. Run as root: build/release/pipe_memory_bench [--idle N] [--long N].
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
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
using tvx::testing::connect_to;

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

// The flood comes from a user of a login session other than root (nobody, login uid set), as a
// local user could send it; root's own requests measure whether the service still answers.
// Runs in a child inside the service's mount namespace; reports each step through `report_fd`
// and waits for a byte on `go_fd` before the next.
[[noreturn]] void flood(pid_t service, int idle, int long_lines, int report_fd, int go_fd) {
  int ns = ::open(("/proc/" + std::to_string(service) + "/ns/mnt").c_str(), O_RDONLY);
  int login = ::open("/proc/self/loginuid", O_WRONLY);
  if (ns < 0 || ::setns(ns, CLONE_NEWNS) != 0 || login < 0 || ::write(login, "65534", 5) != 5 ||
      ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
    ::_exit(1);
  const std::string path = "/run/tunvexor/TunvexorService";
  std::vector<int> fds;
  for (int i = 0; i < idle; ++i)
    if (int fd = connect_to(path); fd >= 0) fds.push_back(fd);
  char c = 0;
  (void)!::write(report_fd, &c, 1);
  (void)!::read(go_fd, &c, 1);
  const std::string part = "{\"cmd\":\"status\",\"x\":\"" + std::string(200 * 1024, 'a');
  for (int i = 0; i < long_lines; ++i) {
    int fd = connect_to(path);
    if (fd < 0) continue;
    (void)::send(fd, part.data(), part.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    fds.push_back(fd);
  }
  (void)!::write(report_fd, &c, 1);
  (void)!::read(go_fd, &c, 1);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int idle = 3000, long_lines = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--idle") idle = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--long") long_lines = std::stoi(argv[i + 1]);
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ServiceProcess service;
  if (!service.wait_ready()) {
    std::fprintf(stderr, "the service did not start:\n%s", service.log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(200ms);
  report(service, "started");

  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) flood(service.pid(), idle, long_lines, up[1], down[0]);
  char c = 0;
  if (::read(up[0], &c, 1) != 1) return 1;
  std::this_thread::sleep_for(1s);
  report(service, (std::to_string(idle) + " idle connections of one user").c_str());
  (void)!::write(down[1], &c, 1);
  if (::read(up[0], &c, 1) != 1) return 1;
  std::this_thread::sleep_for(1s);
  report(service, ("+ " + std::to_string(long_lines) + " lines of 200 KiB without an end").c_str());
  (void)!::write(down[1], &c, 1);
  ::waitpid(child, nullptr, 0);
  std::this_thread::sleep_for(500ms);
  report(service, "all closed");
  return 0;
}
