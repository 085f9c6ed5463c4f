// Single instance over a Unix socket with peer user checks on both ends: a path socket in a
// folder of our own under $XDG_RUNTIME_DIR where there is one, else an abstract socket.
//
// Wire form, second to first: the working directory and then each argument, each followed by a
// NUL byte (neither can hold one), then the end of the stream. The first answers "ok\n".
#include "shell/single_instance.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/files.hpp"
#include "base/unique_fd.hpp"
#include "base/unix_address.hpp"

namespace tvx::shell {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxRequest = 1 << 20;
constexpr auto kExchangeLimit = 5s;
// How long a start tries to reach a running instance that does not take its connection (none
// listens yet, or its queue is full) before it runs on its own.
constexpr auto kConnectLimit = 2s;
constexpr char kAnswer[] = "ok\n";


std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

std::string hex_sha256(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Drops the screen number of an X display (":0.1" is the session of ":0").
std::string display_session(std::string_view display) {
  const auto colon = display.rfind(':');
  if (colon != std::string_view::npos) {
    const auto dot = display.find('.', colon);
    if (dot != std::string_view::npos) display = display.substr(0, dot);
  }
  return std::string(display);
}

bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string encode(const InstanceRequest& request) {
  std::string out = request.cwd;
  out += '\0';
  for (const std::string& arg : request.args) {
    out += arg;
    out += '\0';
  }
  return out;
}

std::optional<InstanceRequest> decode(std::string_view wire) {
  if (wire.empty() || wire.back() != '\0') return std::nullopt;
  std::vector<std::string> parts;
  while (!wire.empty()) {
    const auto end = wire.find('\0');
    parts.emplace_back(wire.substr(0, end));
    wire.remove_prefix(end + 1);
  }
  InstanceRequest request;
  request.cwd = std::move(parts.front());
  request.args.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
  return request;
}

// The second start's side: sends the request to a verified peer and waits for its answer.
std::expected<void, std::string> hand_over(int fd, const InstanceRequest& request) {
  const auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
  const std::string wire = encode(request);
  std::size_t sent = 0;
  while (sent < wire.size()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return std::unexpected("the running instance does not take the request");
    const ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return std::unexpected(files::errno_text("sending to the running instance", errno));
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[8];
  while (answer.size() < sizeof kAnswer - 1) {
    if (!wait_ready(fd, POLLIN, deadline)) return std::unexpected("the running instance did not answer");
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return std::unexpected(files::errno_text("reading the running instance's answer", errno));
    if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (answer != kAnswer) return std::unexpected("the running instance did not confirm the request");
  return {};
}

}  // namespace

std::string current_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

std::string rendezvous_name(std::string_view app_id, uid_t uid, std::string_view display) {
  std::string session = display_session(display);
  std::string name = std::string(app_id) + "/uid=" + std::to_string(uid) + "/display=";
  // A long or odd display name goes in as its digest, so the name always fits sun_path.
  const bool plain = session.size() <= 32 && session.find('\0') == std::string::npos;
  name += plain ? session : "sha256:" + hex_sha256(session).substr(0, 32);
  return name;
}

struct InstanceListener::Connection {
  InstanceListener* owner;
  UniqueFd fd;
  std::string received;
  unsigned io_watch = 0;
  unsigned timer = 0;

  static gboolean on_readable(int, GIOCondition, void* raw) {
    auto* self = static_cast<Connection*>(raw);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(self->fd.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        self->received.append(buffer, static_cast<std::size_t>(n));
        if (self->received.size() > kMaxRequest) break;  // refused: too long
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
      if (n == 0) {
        self->io_watch = 0;
        self->owner->finish(self);
        return G_SOURCE_REMOVE;
      }
      break;
    }
    self->io_watch = 0;
    self->received.clear();
    self->owner->finish(self);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_timeout(void* raw) {
    auto* self = static_cast<Connection*>(raw);
    self->timer = 0;
    self->received.clear();
    self->owner->finish(self);
    return G_SOURCE_REMOVE;
  }

  ~Connection() {
    if (io_watch) g_source_remove(io_watch);
    if (timer) g_source_remove(timer);
  }
};

struct InstanceCallbacks {
  static gboolean on_accept(int, GIOCondition, void* raw) {
    static_cast<InstanceListener*>(raw)->accept_pending();
    return G_SOURCE_CONTINUE;
  }
};

InstanceListener::InstanceListener(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

InstanceListener::~InstanceListener() {
  connections_.clear();
  if (watch_) g_source_remove(watch_);
  ::close(fd_);
  if (lock_ >= 0) {
    // Still holding the lock: no later start has made a socket of its own there yet.
    ::unlink(path_.c_str());
    ::close(lock_);
  }
}

void InstanceListener::keep_path(int lock, std::string path) {
  lock_ = lock;
  path_ = std::move(path);
}

void InstanceListener::serve(std::function<void(InstanceRequest)> on_second) {
  on_second_ = std::move(on_second);
  watch_ = g_unix_fd_add(fd_, G_IO_IN, &InstanceCallbacks::on_accept, this);
}

void InstanceListener::accept_pending() {
  for (;;) {
    UniqueFd client(::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!client) break;
    // Only a start of our own user may ask anything of us; anyone else is hung up on unheard.
    if (peer_uid(client.get()) != ::geteuid()) continue;
    auto connection = std::make_unique<Connection>();
    connection->owner = this;
    connection->fd = std::move(client);
    connection->io_watch = g_unix_fd_add(connection->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                         &Connection::on_readable,
                                          connection.get());
    connection->timer = g_timeout_add(static_cast<guint>(std::chrono::milliseconds(kExchangeLimit).count()),
                                      &Connection::on_timeout, connection.get());
    connections_.push_back(std::move(connection));
  }
}

void InstanceListener::finish(Connection* connection) {
  std::optional<InstanceRequest> request = decode(connection->received);
  if (request) {
    // Three bytes into a fresh socket's empty buffer: this write does not fall short.
    (void)!::send(connection->fd.get(), kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
  }
  std::erase_if(connections_, [connection](const auto& c) { return c.get() == connection; });
  if (request && on_second_) on_second_(std::move(*request));
}

namespace {

InstanceClaim alone(std::string note) { return InstanceClaim{InstanceClaim::Role::alone, nullptr, std::move(note)}; }

// Hands the request to the instance listening at `address`. Nothing when the connection is not
// taken (nobody listens yet, or the queue is full): the caller tries again within its limit. The
// connect never waits, so a listener that never accepts cannot hold the start.
std::optional<InstanceClaim> reach(const UnixAddress& address, const InstanceRequest& request) {
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!client) return alone(files::errno_text("single instance: socket", errno));
  if (::connect(client.get(), address.get(), address.len) != 0) {
    if (errno == ECONNREFUSED || errno == EAGAIN || errno == ENOENT || errno == EINPROGRESS || errno == EINTR) {
      return std::nullopt;
    }
    return alone(files::errno_text("single instance: connect", errno));
  }
  const auto owner = peer_uid(client.get());
  if (owner != ::geteuid()) {
    return alone("single instance: the rendezvous is held by another user (uid " +
                 (owner ? std::to_string(*owner) : std::string("unknown")) + "); running without it");
  }
  if (auto sent = hand_over(client.get(), request); !sent) {
    return alone("single instance: " + sent.error() + "; running without it");
  }
  return InstanceClaim{InstanceClaim::Role::handed_over, nullptr, {}};
}

InstanceClaim unanswered() {
  return alone("single instance: the rendezvous neither binds nor answers; running without it");
}

// A folder only our account can enter: owned by us, closed to group and others.
std::expected<void, std::string> check_private(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return std::unexpected(files::errno_text(path, errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(path + " is not a folder of ours closed to others");
  }
  return {};
}

// `$XDG_RUNTIME_DIR/tunvexor`, made when missing. The runtime folder must be ours and closed to
// others, as its convention has it: nobody else can then put a socket where we look for ours.
std::expected<std::string, std::string> rendezvous_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return std::unexpected("XDG_RUNTIME_DIR is not set");
  if (auto mine = check_private(runtime, true); !mine) return std::unexpected(mine.error());
  std::string folder = std::string(runtime) + "/tunvexor";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(files::errno_text(folder, errno));
  if (auto mine = check_private(folder, false); !mine) return std::unexpected(mine.error());
  return folder;
}

// The rendezvous as a path socket beside a lock file: the start that holds the lock is the
// instance and (re)makes the socket, so a socket left by an instance that was killed is replaced.
InstanceClaim claim_path(const std::string& socket_path, const UnixAddress& address, const std::string& name,
                         const InstanceRequest& request) {
  const std::string lock_path = socket_path + ".lock";
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  for (;;) {
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return alone(files::errno_text("single instance: " + lock_path, errno));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        return alone(files::errno_text("single instance: removing " + socket_path, errno));
      }
      UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!listener) return alone(files::errno_text("single instance: socket", errno));
      if (::bind(listener.get(), address.get(), address.len) != 0) {
        return alone(files::errno_text("single instance: bind", errno));
      }
      if (::listen(listener.get(), 16) != 0) return alone(files::errno_text("single instance: listen", errno));
      auto instance = std::make_unique<InstanceListener>(listener.release(), name);
      instance->keep_path(lock.release(), socket_path);
      return {InstanceClaim::Role::first, std::move(instance), {}};
    }
    if (errno != EWOULDBLOCK) return alone(files::errno_text("single instance: lock", errno));
    if (auto reached = reach(address, request)) return std::move(*reached);
    if (std::chrono::steady_clock::now() >= deadline) return unanswered();
    std::this_thread::sleep_for(10ms);
  }
}

// The rendezvous as an abstract socket, where no private folder is to be had: any account can
// bind such a name first, so only the peer checks and the connect's limit keep a squatter from
// holding or hearing us.
InstanceClaim claim_abstract(const std::string& name, const InstanceRequest& request) {
  const auto address = unix_abstract_address(name);
  if (!address) return alone("single instance: " + address.error());
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  // Two starts at once: one binds, the other connects; a connection not taken means the winner
  // has not listened yet, or has just gone, so try again within the limit.
  for (;;) {
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) return alone(files::errno_text("single instance: socket", errno));
    if (::bind(listener.get(), address->get(), address->len) == 0) {
      if (::listen(listener.get(), 16) != 0) return alone(files::errno_text("single instance: listen", errno));
      return {InstanceClaim::Role::first, std::make_unique<InstanceListener>(listener.release(), name), {}};
    }
    if (errno != EADDRINUSE) return alone(files::errno_text("single instance: bind", errno));
    if (auto reached = reach(*address, request)) return std::move(*reached);
    if (std::chrono::steady_clock::now() >= deadline) return unanswered();
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

std::string rendezvous_path(std::string_view folder, std::string_view name) {
  return std::string(folder) + "/instance-" + hex_sha256(name).substr(0, 32);
}

InstanceClaim claim_instance(std::string_view app_id, const InstanceRequest& request, std::string_view display) {
  const std::string session = display.empty() ? current_display() : std::string(display);
  const std::string name = rendezvous_name(app_id, ::geteuid(), session);
  if (auto folder = rendezvous_folder()) {
    const std::string path = rendezvous_path(*folder, name);
    if (auto address = unix_path_address(path)) return claim_path(path, *address, name, request);
  }
  return claim_abstract(name, request);
}

}  // namespace tvx::shell
