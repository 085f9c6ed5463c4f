#pragma once
// Real DNS peers for tests and the benchmark: a fresh network namespace, dnsmasq and unbound
// started as children, dig run and read. Header-only so that the benchmark can use it too.
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tvx::test {

// Runs `body` on a thread of its own inside a new network namespace with only `lo` (up). Threads
// and children that `body` starts live there too; the namespace ends with them.
inline bool run_in_fresh_netns(const std::function<void()>& body) {
  bool entered = false;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) return;
    entered = true;
    body();
  }).join();
  return entered;
}

// A child process, ended (SIGTERM, then reaped) when the record goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A folder of its own under /tmp, removed with the record.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& tag)
      : path(std::filesystem::temp_directory_path() / ("tvx-" + tag + "-" + std::to_string(getpid()))) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

inline std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// dig's answer lines (+short) or its status word (NOERROR, NXDOMAIN...), one try of `seconds`;
// empty when no answer came.
inline std::string dig(const std::string& server, const std::string& name, bool tcp, bool status = false,
                       int seconds = 2) {
  std::string cmd = "dig -p 53 @" + server + " " + name + " A +time=" + std::to_string(seconds) + " +tries=1" +
                    (tcp ? " +tcp" : " +notcp") +
                    (status ? " +noall +comments | sed -n 's/.*status: \\([A-Z]*\\).*/\\1/p'" : " +short | grep -v '^;'");
  std::string out = run_capture(cmd + " 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Asks until `server` answers `name` with `want` (at most 50 tries, 100 ms apart).
inline bool wait_for_answer(const std::string& server, const std::string& name, const std::string& want) {
  for (int i = 0; i < 50; ++i) {
    if (dig(server, name, false) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// dnsmasq on `address`:53 answering each of `records` ("name/address") itself, nothing else.
inline std::vector<std::string> dnsmasq_argv(const std::string& address, const std::vector<std::string>& records) {
  std::vector<std::string> argv = {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                   "--bind-interfaces", "--listen-address=" + address, "--port=53", "--pid-file",
                                   "--user=root", "--cache-size=0"};
  for (const auto& r : records) argv.push_back("--address=/" + r);
  return argv;
}

// unbound's configuration for `address`:53 with `extra` server lines, never looking outside.
inline std::string unbound_conf(const std::string& address, const std::string& dir, const std::string& extra) {
  return "server:\n  interface: " + address + "\n  port: 53\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
         "  use-syslog: no\n  logfile: \"\"\n  pidfile: \"\"\n  directory: \"" + dir + "\"\n  do-ip6: no\n"
         "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n  num-threads: 1\n" + extra;
}

}  // namespace tvx::test
