#pragma once
// Stand-in for the service's named pipe: a Unix stream socket in a root-owned folder.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"

namespace tvx::platform {

inline constexpr const char* SERVICE_PIPE_PATH = "/run/tunvexor/TunvexorService";
inline constexpr std::uint32_t UNKNOWN_SESSION = 4294967295U;

// A listening socket at a path; the socket file is removed when the listener is dropped
// (unless another listener has taken the path over since).
class PipeListener {
 public:
  PipeListener() = default;
  PipeListener(UniqueFd fd, std::string path, ino_t inode) : fd_(std::move(fd)), path_(std::move(path)), inode_(inode) {}
  PipeListener(PipeListener&&) = default;
  PipeListener& operator=(PipeListener&&) = default;
  ~PipeListener();

  int fd() const { return fd_.get(); }
  // Hands the descriptor over (to an acceptor); the listener still removes the file when dropped.
  int release_fd() { return fd_.release(); }
  const std::string& path() const { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
  ino_t inode_ = 0;
};

// Creates the first instance of the pipe: makes the folder (owned by root, 0755, refused when
// it is a link or writable by others), replaces a stale socket file, and fails when a live
// listener already holds the path or the path is not a socket. The socket is 0666 (any local
// user may talk to the service; remote clients cannot reach a Unix socket).
std::expected<PipeListener, std::string> create_pipe_listener(const std::string& path);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};

std::optional<PeerCredentials> peer_credentials(int fd);

// Who is on the other end of a connected socket, as the kernel took it at connect time: the
// uid, and for other users than root the audit login uid, read through /proc only while a
// pidfd of the very process that connected shows it still alive (so a recycled pid is never
// read instead). Where the kernel cannot hand out that pidfd later, it is taken here and kept.
struct PeerIdentity {
  uid_t uid = 0;
  std::uint32_t login_uid = UNKNOWN_SESSION;  // 4294967295: not part of a login session
  UniqueFd pidfd;
};
std::optional<PeerIdentity> identify_peer(int fd);

// The audit session of the process that connected, read the same way; 4294967295 when unknown
// (also once that process has gone).
std::uint32_t peer_session(int fd, const PeerIdentity& peer);

// The pipe admits root and processes of a login session, as the reference pipe admits the
// system, administrators and interactive users; daemon accounts are refused.
bool admitted(const PeerIdentity& peer);

}  // namespace tvx::platform
