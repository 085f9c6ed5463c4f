#pragma once
// For tests only: a scripted stand-in for the service on a real Unix socket. Each connection's
// request line is recorded and answered by the script; one thread per connection, so a held
// reply does not stop others. Header-only so that unit and integration tests can share it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/unix_address.hpp"
#include "client/service_client.hpp"
#include "protocol/reply.hpp"

namespace tvx::client::testing {

struct FakeReply {
  std::string bytes;                 // written as given, possibly in several pieces
  std::size_t piece = 0;             // write in pieces of this size (0: at once)
  std::chrono::milliseconds hold{};  // wait this long (or until the fake stops) before answering
  bool reset = false;                // leave the request unread, so that the close is a reset
};

// A status reply as the service writes it (field order), with the given state and error word.
inline std::string status_reply(std::string_view state, std::optional<std::string> error = std::nullopt,
                                bool blocked = false) {
  return protocol::write_reply({.state = std::string(state), .error = std::move(error), .blocked = blocked});
}

class FakeService {
 public:
  // The script sees the request line (without its line feed) and its index among all requests.
  using Script = std::function<FakeReply(const std::string& request, std::size_t index)>;

  explicit FakeService(Script script, int backlog = 16) : script_(std::move(script)) {
    static std::atomic<int> counter{0};
    folder_ = std::filesystem::temp_directory_path() /
              ("tvx-fake-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    path_ = (folder_ / "pipe").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = unix_path_address(path_);
    if (!addr || ::bind(listener_, addr->get(), addr->len) != 0 || ::listen(listener_, backlog) != 0) {
      throw std::runtime_error("fake service: cannot listen on " + path_);
    }
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("fake service: pipe2");
  }

  ~FakeService() {
    stopping_ = true;
    (void)!::write(stop_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> sessions;
    {
      std::lock_guard l(mutex_);
      sessions.swap(sessions_);
    }
    for (auto& t : sessions) t.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Starts answering (a fake that never starts keeps its connections in the backlog).
  FakeService& start() {
    acceptor_ = std::thread([this] { accept_loop(); });
    return *this;
  }

  const std::string& path() const { return path_; }
  int listener_fd() const { return listener_; }

  // A pipe description for the client: this path, short busy pauses.
  ServicePipe pipe() const {
    ServicePipe p;
    p.path = path_;
    p.busy_pause = std::chrono::milliseconds(1);
    return p;
  }

  std::vector<std::string> requests() const {
    std::lock_guard l(mutex_);
    return requests_;
  }

  // The "cmd" of every request so far, in order.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      auto v = json::read_strict(r);
      out.push_back(v ? json::string_member(*v, "cmd").value_or("?") : "?");
    }
    return out;
  }

  std::size_t connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard l(mutex_);
      sessions_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Waits up to `limit` for the fake to stop; true when it did.
  bool wait_stop(std::chrono::milliseconds limit) {
    pollfd p{stop_[0], POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  // Reads the request line by peeking, so that a reset can leave it unread: a Unix socket closed
  // with unread data makes the peer's next read fail with ECONNRESET.
  std::string peek_line(int fd) {
    std::string buffer(1 << 20, '\0');
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t seen = 0;
    while (std::chrono::steady_clock::now() < until) {
      auto n = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        std::string_view data(buffer.data(), static_cast<std::size_t>(n));
        if (auto lf = data.find('\n'); lf != std::string_view::npos) return std::string(data.substr(0, lf + 1));
        if (static_cast<std::size_t>(n) == seen) {
          // nothing new: wait a little (poll would report the unread data at once)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        seen = static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) break;  // the client ended its data
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return std::string(buffer.data(), seen);
  }

  void serve(int fd) {
    std::string line = peek_line(fd);
    std::size_t index;
    {
      std::lock_guard l(mutex_);
      index = requests_.size();
      requests_.push_back(line.ends_with('\n') ? line.substr(0, line.size() - 1) : line);
    }
    FakeReply reply = script_(requests_copy_at(index), index);
    if (!reply.reset && !line.empty()) (void)::recv(fd, line.data(), line.size(), 0);
    if (reply.hold.count() > 0 && wait_stop(reply.hold)) {
      ::close(fd);
      return;
    }
    std::string_view bytes = reply.bytes;
    std::size_t piece = reply.piece ? reply.piece : bytes.size();
    while (!bytes.empty()) {
      auto n = ::send(fd, bytes.data(), std::min(piece, bytes.size()), MSG_NOSIGNAL);
      if (n <= 0) break;
      bytes.remove_prefix(static_cast<std::size_t>(n));
      if (reply.piece) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
  }

  std::string requests_copy_at(std::size_t i) const {
    std::lock_guard l(mutex_);
    return requests_[i];
  }

  Script script_;
  std::filesystem::path folder_;
  std::string path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> sessions_;
  std::vector<std::string> requests_;
};

}  // namespace tvx::client::testing
