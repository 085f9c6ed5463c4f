#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "platform/pipe.hpp"

namespace tvx::platform {
namespace {

std::expected<sockaddr_un, std::string> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return std::unexpected("pipe path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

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
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());
  if (auto ok = prepare_folder(path); !ok) return std::unexpected(ok.error());

  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected("access denied: " + path + " exists and is not the service's socket");
    // A socket file is either held by a live listener (the name is taken) or stale.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return std::unexpected(files::errno_text("socket", errno));
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0 || errno == EAGAIN) {
      return std::unexpected("access denied: another process is listening on " + path);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(files::errno_text("cannot replace " + path, errno));
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(files::errno_text("socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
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

std::optional<std::uint32_t> process_session(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/sessionid");
  std::string text;
  if (!(in >> text)) return std::nullopt;
  std::uint32_t session = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), session);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return session;
}

}  // namespace tvx::platform
