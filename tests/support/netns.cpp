/*
 * Builds small networks out of namespaces and veth pairs by running the ip tool through a shell,
 * and checks what traffic gets through them. NetNs and add_veth make the network, InNetNs moves a
 * thread into it, and the probes run from whichever namespace the calling thread is in. EchoServer
 * answers them from a thread of its own, on sockets that stay in the namespace where they were
 * made. TCP probes and TcpFlow share one connect helper, and failures are reduced to the few
 * values of Probe.
 */
#include "support/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "base/files.hpp"

namespace tvx::test {

// Keep the tag short, since the cut takes the end of the pid first: a tag of 12 bytes with pid
// 48213 keeps only "482" of it.
std::string unique_name(const std::string& tag) {
  std::string name = tag + std::to_string(::getpid());
  return name.substr(0, 15);
}

// A shell ended by a signal gives -1 too; a command the shell cannot find gives the shell's own
// 127.
int sh(const std::string& command) {
  int status = std::system(command.c_str());
  return status < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The exit status is dropped, so a command that failed and one that printed nothing look the same.
std::string sh_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Walks the listing line by line and remembers the table whose header came last. A base chain
// shows itself by a line such as "type filter hook input priority 0;", which puts that table on
// the list.
std::vector<std::string> hooked_tables(const std::string& ruleset) {
  std::vector<std::string> tables;
  std::string table;
  std::istringstream in(ruleset);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first, family, name;
    words >> first;
    if (first == "table" && words >> family >> name) {
      // The brace is left unread: "table inet fw {" gives "inet fw".
      table = family + " " + name;
    } else if (first == "type" && line.find(" hook ") != std::string::npos && !table.empty() &&
               (tables.empty() || tables.back() != table)) {
      // A table's chains are listed together, so comparing with the last entry is enough to name a
      // table with two base chains once.
      tables.push_back(table);
    }
  }
  return tables;
}

NetNs::NetNs(std::string name) : name_(std::move(name)) {
  // A namespace left behind under the same name would make the add fail. The qualified call runs
  // outside the namespace; a plain sh here is the member, which runs inside.
  tvx::test::sh("ip netns del " + name_ + " 2>/dev/null");
  if (tvx::test::sh("ip netns add " + name_) != 0) throw std::runtime_error("ip netns add " + name_);
  // A new namespace starts with its loopback down.
  sh("ip link set lo up");
}

NetNs::~NetNs() { tvx::test::sh("ip netns del " + name_ + " 2>/dev/null"); }

// The command travels inside single quotes, so it must not contain one itself. Semicolons, double
// quotes and && reach the inner shell untouched.
int NetNs::sh(const std::string& command) const {
  return tvx::test::sh("nsenter --net=" + path() + " sh -c '" + command + "'");
}

std::string NetNs::sh_output(const std::string& command) const {
  return tvx::test::sh_output("nsenter --net=" + path() + " sh -c '" + command + "'");
}

InNetNs::InNetNs(const NetNs& ns) {
  // A network namespace belongs to a thread, not to the process, so the calling thread's own entry
  // is the one to save; /proc/self would give the main thread's.
  saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (saved_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0)
    throw std::runtime_error(files::errno_text("setns " + ns.name(), errno));
  ::close(target);
}

// Must run on the thread that made the object, as setns moves only its caller.
InNetNs::~InNetNs() {
  if (saved_ >= 0) {
    ::setns(saved_, CLONE_NEWNET);
    ::close(saved_);
  }
}

void add_veth(const NetNs& a, const std::string& a_if, const std::vector<std::string>& a_addrs,
              const NetNs& b, const std::string& b_if, const std::vector<std::string>& b_addrs) {
  // Each end is created in its own namespace under its final name, so neither has to be moved
  // there afterwards.
  if (sh("ip link add " + a_if + " netns " + a.name() + " type veth peer name " + b_if + " netns " +
         b.name()) != 0)
    throw std::runtime_error("veth " + a_if);
  auto setup = [](const NetNs& ns, const std::string& ifname, const std::vector<std::string>& addrs) {
    for (const auto& addr : addrs) {
      // Only IPv6 addresses contain a colon, and only they take the nodad option.
      bool v6 = addr.find(':') != std::string::npos;
      ns.sh("ip addr add " + addr + " dev " + ifname + (v6 ? " nodad" : ""));
    }
    // No duplicate detection: addresses, link-local ones too, work from the first packet.
    ns.sh("sysctl -qw net.ipv6.conf." + ifname + ".accept_dad=0; ip link set " + ifname + " up");
  };
  setup(a, a_if, a_addrs);
  setup(b, b_if, b_addrs);
  // IPv6 starts on a link only once the kernel has seen its carrier, which it reports with a
  // delay of up to a second; the link-local address appears then.
  for (const auto& [ns, ifname] : {std::pair{&a, a_if}, std::pair{&b, b_if}}) {
    // At most 60 rounds with 50 ms between them, so about 3 seconds plus the time of the commands.
    // Running out raises no error.
    for (int i = 0; i < 60; ++i) {
      std::string out = ns->sh_output("ip -6 addr show dev " + ifname + " scope link");
      // A tentative address is not usable yet, so its mere presence does not end the wait.
      if (out.find("fe80") != std::string::npos && out.find("tentative") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

namespace {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
};

Address parse(const std::string& text, std::uint16_t port) {
  Address a;
  if (text.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, text.c_str(), &s6->sin6_addr) != 1) throw std::runtime_error(text);
    a.length = sizeof(sockaddr_in6);
    a.family = AF_INET6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    if (::inet_pton(AF_INET, text.c_str(), &s4->sin_addr) != 1) throw std::runtime_error(text);
    a.length = sizeof(sockaddr_in);
  }
  return a;
}

// An error or a hangup makes poll return 1 too, so true means that there is something to learn
// from the descriptor, not that it works. Callers find out through recv or SO_ERROR.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// Every other error, an unreachable network for example, counts as TimedOut, so that value does
// not prove that the whole time was waited.
Probe from_errno(int e) {
  if (e == EPERM || e == EACCES) return Probe::Blocked;
  if (e == ECONNREFUSED) return Probe::Refused;
  return Probe::TimedOut;
}

// Sends four bytes without the terminating NUL and wants the same four back from a single recv. It
// needs a connected socket and leaves it open for its owner.
bool echo_on(int fd, int timeout_ms) {
  const char msg[] = "ping";
  if (::send(fd, msg, 4, MSG_NOSIGNAL) != 4) return false;
  char buf[8];
  if (!wait_for(fd, POLLIN, timeout_ms)) return false;
  return ::recv(fd, buf, sizeof buf, 0) == 4 && std::memcmp(buf, msg, 4) == 0;
}

// On success the caller owns the returned descriptor, which stays non-blocking. On -1 nothing is
// left open and result holds the reason.
int connect_with_timeout(const Address& a, int timeout_ms, Probe& result) {
  int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
    if (errno != EINPROGRESS) {
      result = from_errno(errno);
      ::close(fd);
      return -1;
    }
    if (!wait_for(fd, POLLOUT, timeout_ms)) {
      result = Probe::TimedOut;
      ::close(fd);
      return -1;
    }
    // Writable only means that the attempt is over; SO_ERROR tells how it ended, for instance with
    // ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      result = from_errno(err);
      ::close(fd);
      return -1;
    }
  }
  result = Probe::Ok;
  return fd;
}

}  // namespace

const char* probe_name(Probe p) {
  switch (p) {
    case Probe::Ok: return "ok";
    case Probe::Refused: return "refused";
    case Probe::Blocked: return "blocked";
    case Probe::TimedOut: return "timed out";
  }
  return "?";
}

Probe tcp_probe(const std::string& address, std::uint16_t port, int timeout_ms) {
  Probe result;
  int fd = connect_with_timeout(parse(address, port), timeout_ms, result);
  if (fd < 0) return result;
  bool ok = echo_on(fd, timeout_ms);
  ::close(fd);
  // A connection that opens but brings no echo is reported as TimedOut, never as Ok.
  return ok ? Probe::Ok : Probe::TimedOut;
}

Probe udp_probe(const std::string& address, std::uint16_t port, int timeout_ms,
                std::optional<std::uint16_t> local_port) {
  Address a = parse(address, port);
  int fd = ::socket(a.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (local_port) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The wildcard must be of the same family as the target, or the bind would not fit the socket.
    Address local = parse(a.family == AF_INET6 ? "::" : "0.0.0.0", *local_port);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&local.storage), local.length);
  }
  Probe result = Probe::Ok;
  // Connecting a UDP socket sends nothing, but it lets the kernel hand a later ICMP "port
  // unreachable" to this socket as ECONNREFUSED. Without it a closed port would look like a
  // timeout.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0 ||
      ::send(fd, "ping", 4, 0) != 4) {
    result = from_errno(errno);
  } else if (!wait_for(fd, POLLIN, timeout_ms)) {
    result = Probe::TimedOut;
  } else {
    char buf[8];
    // A pending ICMP error wakes the poll above and comes out here.
    if (::recv(fd, buf, sizeof buf, 0) != 4) result = from_errno(errno);
  }
  ::close(fd);
  return result;
}

// The result travels as the exit status: Ok is 0, Refused 1, Blocked 2, TimedOut 3. A failed
// before_child exits with 100, which reads as TimedOut, as does death by a signal. A new Probe
// value needs a higher bound in the check below. The child leaves through _exit, so it runs none
// of the parent's exit handlers and flushes no copied output buffers.
Probe probe_in_child(const std::function<int()>& before_child, const std::function<Probe()>& probe) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (before_child() != 0) ::_exit(100);
    ::_exit(static_cast<int>(probe()));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 3) return Probe::TimedOut;
  return static_cast<Probe>(WEXITSTATUS(status));
}

EchoServer::EchoServer(const NetNs& ns, std::vector<std::uint16_t> ports) {
  // Needed only while the sockets are made: they keep this namespace after the constructor has
  // moved its thread back.
  InNetNs inside(ns);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  for (std::uint16_t port : ports) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
      int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
      // Turning IPV6_V6ONLY off lets one IPv6 socket serve IPv4 as well, through mapped addresses.
      int zero = 0, one = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      Address any = parse("::", port);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&any.storage), any.length) != 0)
        throw std::runtime_error(files::errno_text("bind " + std::to_string(port), errno));
      if (type == SOCK_STREAM) ::listen(fd, 64);
      fds_.push_back(fd);
    }
  }
  // fds_ is complete by now and does not change again before the join, so run() reads it without a
  // lock.
  thread_ = std::thread([this] { run(); });
}

// The byte in the pipe wakes the poll at once. Descriptors are closed only after the join, while
// nobody polls them any more.
EchoServer::~EchoServer() {
  (void)::write(wake_[1], "x", 1);
  thread_.join();
  for (int fd : fds_) ::close(fd);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// Position tells what a descriptor is: the wake pipe comes first, then fds_, then the open
// connections. Two ports make four listeners at 1 to 4, so connections start at 5.
void EchoServer::run() {
  std::vector<int> conns;
  for (;;) {
    std::vector<pollfd> pfds{{wake_[0], POLLIN, 0}};
    for (int fd : fds_) pfds.push_back({fd, POLLIN, 0});
    for (int fd : conns) pfds.push_back({fd, POLLIN, 0});
    // An interrupted poll leaves all revents at zero, so it passes as a round without events.
    if (::poll(pfds.data(), pfds.size(), 1000) < 0 && errno != EINTR) break;
    if (pfds[0].revents) break;
    // Collects the connections for the next round. Listeners stay in fds_ and are never added.
    std::vector<int> keep;
    for (std::size_t i = 1; i < pfds.size(); ++i) {
      int fd = pfds[i].fd;
      bool listener = i <= fds_.size();
      if (!pfds[i].revents) {
        if (!listener) keep.push_back(fd);
        continue;
      }
      char buf[512];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      int type = 0;
      socklen_t tl = sizeof type;
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl);
      if (listener && type == SOCK_STREAM) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) keep.push_back(c);
      } else if (listener) {
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      } else {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // End of input, an error or a partly sent echo ends the connection.
        if (n > 0 && ::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n) {
          keep.push_back(fd);
        } else {
          ::close(fd);
        }
      }
    }
    conns = std::move(keep);
  }
  for (int fd : conns) ::close(fd);
}

// A failed connect leaves fd_ at -1 for connected() to tell and its reason is dropped, while an
// address that does not parse throws.
TcpFlow::TcpFlow(const std::string& address, std::uint16_t port) {
  Probe result;
  fd_ = connect_with_timeout(parse(address, port), 500, result);
}

TcpFlow::~TcpFlow() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpFlow::echo(int timeout_ms) { return fd_ >= 0 && echo_on(fd_, timeout_ms); }

}  // namespace tvx::test
