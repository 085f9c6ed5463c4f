// Single instance over an abstract Unix socket with peer user checks on both ends.
//
// Wire form, second to first: the working directory and then each argument, each followed by a
// NUL byte (neither can hold one), then the end of the stream. The first answers "ok\n".
#include "shell/single_instance.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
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

// 1 MiB (1,048,576 bytes) for one request. The listener compares after each read of up to 4096
// bytes, so its buffer can pass the limit by at most one read.
constexpr std::size_t kMaxRequest = 1 << 20;
// Bounds the whole exchange, not a single read or write: the sender works towards one deadline,
// and the listener sets one timer for each connection.
constexpr auto kExchangeLimit = 5s;
constexpr char kAnswer[] = "ok\n";


// The kernel records these credentials, so they do not rest on what the peer says. An empty result
// compares unequal to any uid, so a failed lookup is treated like a stranger.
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
  // The dot is searched for only after the last colon, so a host name keeps its own:
  // "host.example:0.1" becomes "host.example:0". A name without a colon, such as "wayland-0",
  // stays whole.
  const auto colon = display.rfind(':');
  if (colon != std::string_view::npos) {
    const auto dot = display.find('.', colon);
    if (dot != std::string_view::npos) display = display.substr(0, dot);
  }
  return std::string(display);
}

// The time left is worked out anew on each pass, so interruptions do not stretch the deadline;
// less than a millisecond counts as none. True can also mean an error or a hang-up, which poll
// reports unasked, and the caller's next send or recv then shows it.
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

// A directory "/home" with the arguments "app" and "-x" becomes "/home\0app\0-x\0", 13 bytes. An
// empty argument keeps its own NUL and so is not lost.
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
  // The closing NUL is what lets the loop below end: without it find() would give npos, npos + 1
  // wraps to 0, and nothing more would be removed. Refusing empty input also ensures that there is
  // a first part to take as the directory.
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
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error instead of a SIGPIPE that could
    // end the process. EINTR and EAGAIN go back to waiting under the same deadline.
    const ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return std::unexpected(files::errno_text("sending to the running instance", errno));
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The shutdown above is the end mark of the request. The listener decodes only at the end of the
  // stream, so without it both sides would wait until their time ran out.
  std::string answer;
  char buffer[8];
  // Three bytes are awaited, the literal without its NUL. The buffer has room for more, so a
  // longer answer is noticed and fails the comparison.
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
  // A variable that is set but empty counts as unset. DISPLAY wins when both are set.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

std::string rendezvous_name(std::string_view app_id, uid_t uid, std::string_view display) {
  // For an application id "a", uid 1000 and display ":0.1" the result is "a/uid=1000/display=:0",
  // so each user and each session has a first instance of its own.
  std::string session = display_session(display);
  std::string name = std::string(app_id) + "/uid=" + std::to_string(uid) + "/display=";
  // A long or odd display name goes in as its digest, so the name always fits sun_path.
  const bool plain = session.size() <= 32 && session.find('\0') == std::string::npos;
  name += plain ? session : "sha256:" + hex_sha256(session).substr(0, 32);
  return name;
}

// One accepted peer. Its two GLib sources hold its raw address, so it must not move, and each id
// is non-zero only while its source is attached.
struct InstanceListener::Connection {
  InstanceListener* owner;
  UniqueFd fd;
  std::string received;
  unsigned io_watch = 0;
  unsigned timer = 0;

  // Reads until the socket is empty or the stream ends. Only a proper end passes the received
  // bytes on; after an error or too much data they are cleared, so finish() finds no request and
  // sends no answer.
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
        // finish() destroys this object. The id is zeroed first so that the destructor leaves this
        // source to G_SOURCE_REMOVE, and `self` must not be touched afterwards.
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

  // A request still open at the limit is dropped, even if the bytes so far would decode.
  static gboolean on_timeout(void* raw) {
    auto* self = static_cast<Connection*>(raw);
    self->timer = 0;
    self->received.clear();
    self->owner->finish(self);
    return G_SOURCE_REMOVE;
  }

  // The body runs before the members are destroyed, so the watch is gone before its descriptor
  // closes.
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

// Takes over `fd`, which the destructor closes.
InstanceListener::InstanceListener(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

InstanceListener::~InstanceListener() {
  // The connections go first, as they point back to this listener. The watch goes before the
  // descriptor, so that GLib is not left polling a closed one.
  connections_.clear();
  if (watch_) g_source_remove(watch_);
  ::close(fd_);
}

// Before this call a second start can already connect, but it waits in the kernel's queue
// unanswered, for at most its five seconds. The callback runs on the thread that runs the default
// main context.
void InstanceListener::serve(std::function<void(InstanceRequest)> on_second) {
  on_second_ = std::move(on_second);
  watch_ = g_unix_fd_add(fd_, G_IO_IN, &InstanceCallbacks::on_accept, this);
}

void InstanceListener::accept_pending() {
  for (;;) {
    // Takes every waiting peer in one go; the listening socket is non-blocking, so accept4 fails
    // once the queue is empty.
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

// The order matters: the request is decoded and answered while the connection exists, the erase
// then frees it and closes its socket, and the callback comes last. The answer therefore confirms
// receipt, not that the callback has done its work.
void InstanceListener::finish(Connection* connection) {
  std::optional<InstanceRequest> request = decode(connection->received);
  if (request) {
    // Three bytes into a fresh socket's empty buffer: this write does not fall short.
    (void)!::send(connection->fd.get(), kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
  }
  std::erase_if(connections_, [connection](const auto& c) { return c.get() == connection; });
  if (request && on_second_) on_second_(std::move(*request));
}

// Trouble on the way does not stop the start: it ends in the role `alone` with a note that says
// why.
InstanceClaim claim_instance(std::string_view app_id, const InstanceRequest& request, std::string_view display) {
  const std::string session = display.empty() ? current_display() : std::string(display);
  const std::string name = rendezvous_name(app_id, ::geteuid(), session);
  auto alone = [](std::string note) { return InstanceClaim{InstanceClaim::Role::alone, nullptr, std::move(note)}; };
  const auto address = unix_abstract_address(name);
  if (!address) return alone("single instance: " + address.error());

  // Two starts at once: one binds, the other connects; a refused connect means the winner has
  // not listened yet, or has just gone, so try again a few times.
  for (int attempt = 0; attempt < 50; ++attempt) {
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) return alone(files::errno_text("single instance: socket", errno));
    // An abstract name vanishes with its last socket, so a first instance that crashed leaves no
    // stale file to remove.
    if (::bind(listener.get(), address->get(), address->len) == 0) {
      if (::listen(listener.get(), 16) != 0) return alone(files::errno_text("single instance: listen", errno));
      return {InstanceClaim::Role::first, std::make_unique<InstanceListener>(listener.release(), name), {}};
    }
    if (errno != EADDRINUSE) return alone(files::errno_text("single instance: bind", errno));

    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client) return alone(files::errno_text("single instance: socket", errno));
    if (::connect(client.get(), address->get(), address->len) != 0) {
      if (errno == ECONNREFUSED || errno == EAGAIN) {
        // Fifty attempts with 10 ms between them give the winner about half a second to get from
        // bind to listen.
        std::this_thread::sleep_for(10ms);
        continue;
      }
      return alone(files::errno_text("single instance: connect", errno));
    }
    // Abstract names carry no file permissions, so another user may hold this one. The arguments
    // are sent only after the owner has proved to be our own user.
    const auto owner = peer_uid(client.get());
    if (owner != ::geteuid()) {
      return alone("single instance: the rendezvous is held by another user (uid " +
                   (owner ? std::to_string(*owner) : std::string("unknown")) + "); running without it");
    }
    ::fcntl(client.get(), F_SETFL, O_NONBLOCK);
    if (auto sent = hand_over(client.get(), request); !sent) {
      return alone("single instance: " + sent.error() + "; running without it");
    }
    return {InstanceClaim::Role::handed_over, nullptr, {}};
  }
  return alone("single instance: the rendezvous neither binds nor answers; running without it");
}

}  // namespace tvx::shell
