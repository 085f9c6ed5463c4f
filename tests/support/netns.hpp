#pragma once
// Network namespaces, veth links and small traffic probes for integration tests. Every name
// is made unique per test process; everything made is removed again.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tvx::test {

// "<tag><pid>" trimmed so that it also fits an interface name (15 bytes).
std::string unique_name(const std::string& tag);

// Runs a shell command, gives its exit status (-1 when it could not run).
int sh(const std::string& command);
// Runs a shell command and gives its standard output.
std::string sh_output(const std::string& command);

// The tables of an "nft list ruleset" text that hold a base chain, so that packets pass through
// them: "FAMILY NAME" each, in listing order. A table of chains no hook reaches judges nothing.
std::vector<std::string> hooked_tables(const std::string& ruleset);

// A named namespace (/run/netns/NAME) with its loopback up; deleted on destruction.
class NetNs {
 public:
  explicit NetNs(std::string name);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;
  const std::string& name() const { return name_; }
  std::string path() const { return "/run/netns/" + name_; }
  // Runs a shell command inside (nsenter --net keeps the host's /sys and cgroup tree).
  int sh(const std::string& command) const;
  std::string sh_output(const std::string& command) const;

 private:
  std::string name_;
};

// Moves the calling thread into a namespace until destruction. Sockets made meanwhile stay in
// that namespace for their lifetime; a fork meanwhile starts the child inside it.
class InNetNs {
 public:
  explicit InNetNs(const NetNs& ns);
  ~InNetNs();
  InNetNs(const InNetNs&) = delete;
  InNetNs& operator=(const InNetNs&) = delete;

 private:
  int saved_ = -1;
};

// A veth pair between two namespaces, up, with the given addresses ("10.1.0.1/24",
// "fd00:1::1/64"; IPv6 ones without duplicate detection so they work at once).
void add_veth(const NetNs& a, const std::string& a_if, const std::vector<std::string>& a_addrs,
              const NetNs& b, const std::string& b_if, const std::vector<std::string>& b_addrs);

// TCP and UDP echo on the wildcard address (IPv4 and IPv6) of a namespace, on given ports.
class EchoServer {
 public:
  EchoServer(const NetNs& ns, std::vector<std::uint16_t> ports);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

 private:
  void run();
  std::vector<int> fds_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

enum class Probe { Ok, Refused, Blocked, TimedOut };
const char* probe_name(Probe p);

// One TCP connect and echo from the calling thread's namespace.
Probe tcp_probe(const std::string& address, std::uint16_t port, int timeout_ms = 500);
// One UDP datagram and its echo; `local_port` binds the sending socket when given.
Probe udp_probe(const std::string& address, std::uint16_t port, int timeout_ms = 500,
                std::optional<std::uint16_t> local_port = std::nullopt);
// Runs `probe` in a forked child after `before_child` (async-signal-safe work such as joining
// a cgroup) and gives the child's result.
Probe probe_in_child(const std::function<int()>& before_child, const std::function<Probe()>& probe);

// A connected TCP flow to an echo server that can be exercised again later.
class TcpFlow {
 public:
  TcpFlow(const std::string& address, std::uint16_t port);
  ~TcpFlow();
  TcpFlow(const TcpFlow&) = delete;
  TcpFlow& operator=(const TcpFlow&) = delete;
  bool connected() const { return fd_ >= 0; }
  // Sends a few bytes and waits for their echo.
  bool echo(int timeout_ms = 500);

 private:
  int fd_ = -1;
};

}  // namespace tvx::test
