#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/files.hpp"
#include "base/unix_address.hpp"
#include "platform/pipe.hpp"

namespace tvx::platform {
namespace {

std::expected<void, std::string> prepare_folder(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  std::string dir = path.substr(0, slash);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(files::errno_text("cannot create " + dir, errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(files::errno_text("cannot inspect " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir + " is not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected(dir + " is owned by another user");
  if ((st.st_mode & 07777) != 0755 && ::chmod(dir.c_str(), 0755) != 0) {
    return std::unexpected(files::errno_text("cannot set the mode of " + dir, errno));
  }
  return {};
}

}  // namespace

PipeListener::~PipeListener() {
  if (path_.empty()) return;
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_) ::unlink(path_.c_str());
}

std::expected<PipeListener, std::string> create_pipe_listener(const std::string& path) {
  auto addr = unix_path_address(path);
  if (!addr) return std::unexpected("pipe path too long: " + path);
  if (auto ok = prepare_folder(path); !ok) return std::unexpected(ok.error());

  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected("access denied: " + path + " exists and is not the service's socket");
    // A socket file is either held by a live listener (the name is taken) or stale.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return std::unexpected(files::errno_text("socket", errno));
    if (::connect(probe.get(), addr->get(), addr->len) == 0 || errno == EAGAIN) {
      return std::unexpected("access denied: another process is listening on " + path);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(files::errno_text("cannot replace " + path, errno));
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(files::errno_text("socket", errno));
  if (::bind(fd.get(), addr->get(), addr->len) != 0) {
    if (errno == EADDRINUSE) return std::unexpected("access denied: " + path + " was taken by another process");
    return std::unexpected(files::errno_text("cannot bind " + path, errno));
  }
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(files::errno_text("cannot inspect " + path, errno));
  PipeListener listener(std::move(fd), path, st.st_ino);
  if (::chmod(path.c_str(), 0666) != 0) return std::unexpected(files::errno_text("cannot set the mode of " + path, errno));
  if (::listen(listener.fd(), SOMAXCONN) != 0) return std::unexpected(files::errno_text("cannot listen on " + path, errno));
  return listener;
}

std::optional<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid};
}

namespace {

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

// The pid a pidfd stands for in our pid namespace ("Pid:" of its fdinfo); none once it exited.
std::optional<pid_t> pidfd_pid(int pidfd) {
  UniqueFd info(::open(("/proc/self/fdinfo/" + std::to_string(pidfd)).c_str(), O_RDONLY | O_CLOEXEC));
  if (!info) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(info.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "\nPid:");
  if (!at) return std::nullopt;
  long pid = std::strtol(at + 5, nullptr, 10);
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool still_running(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;  // a pidfd turns readable when its process exits
}

std::optional<std::uint32_t> read_u32_at(int dir, const char* name) {
  UniqueFd f(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!f) return std::nullopt;
  char buf[32];
  ssize_t n = ::read(f.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Whether the kernel hands out the connecting process's pidfd at any time later (Linux 6.5):
// unknown until the first peer asks, then fixed.
enum class PidfdSupport { unknown, socket, open_now };
std::atomic<PidfdSupport> pidfd_support{PidfdSupport::unknown};

UniqueFd socket_pidfd(int fd) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) {
    pidfd_support.store(PidfdSupport::socket, std::memory_order_relaxed);
    return UniqueFd(pidfd);
  }
  if (errno == ENOPROTOOPT) pidfd_support.store(PidfdSupport::open_now, std::memory_order_relaxed);
  return {};
}

// The /proc folder of the process a pidfd stands for, owned by `uid`; none once it exited.
UniqueFd proc_folder(int pidfd, uid_t uid) {
  auto pid = pidfd_pid(pidfd);
  if (!pid) return {};
  UniqueFd dir(::open(("/proc/" + std::to_string(*pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The folder was opened while the pid still named the pidfd's process only if that process
  // is alive now: a pid is not handed out again before its process has gone. The folder then
  // stays bound to that process.
  struct stat st{};
  if (!dir || !still_running(pidfd) || ::fstat(dir.get(), &st) != 0 || st.st_uid != uid) return {};
  return dir;
}

}  // namespace

std::optional<PeerIdentity> identify_peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
  PeerIdentity peer;
  peer.uid = cred.uid;
  // Root is admitted on its uid alone; where the kernel keeps the connecting process, its pidfd
  // is taken only for a request that needs the session.
  if (cred.uid == 0 && pidfd_support.load(std::memory_order_relaxed) == PidfdSupport::socket) return peer;
  UniqueFd pidfd;
  if (pidfd_support.load(std::memory_order_relaxed) != PidfdSupport::open_now) pidfd = socket_pidfd(fd);
  const bool kept_by_kernel = static_cast<bool>(pidfd);
  // An older kernel: the pid as it was at connect time, opened at once; the folder check still
  // refuses a process that is not the peer's.
  if (!pidfd) pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0U)));
  if (!pidfd) return peer;
  if (cred.uid != 0) {
    if (UniqueFd dir = proc_folder(pidfd.get(), cred.uid)) {
      if (auto login = read_u32_at(dir.get(), "loginuid")) peer.login_uid = *login;
    }
  }
  if (!kept_by_kernel) peer.pidfd = std::move(pidfd);
  return peer;
}

std::uint32_t peer_session(int fd, const PeerIdentity& peer) {
  UniqueFd own;
  int pidfd = peer.pidfd.get();
  if (pidfd < 0) {
    own = socket_pidfd(fd);
    pidfd = own.get();
  }
  if (pidfd < 0) return UNKNOWN_SESSION;
  UniqueFd dir = proc_folder(pidfd, peer.uid);
  if (!dir) return UNKNOWN_SESSION;
  return read_u32_at(dir.get(), "sessionid").value_or(UNKNOWN_SESSION);
}

bool admitted(const PeerIdentity& peer) { return peer.uid == 0 || peer.login_uid != UNKNOWN_SESSION; }


}  // namespace tvx::platform
