/*
 * Runs a service main on its own thread while the calling thread waits for SIGTERM and SIGINT and
 * passes each on as a stop control. The main registers its handler through the LinuxServiceControl
 * it is given, and the calling thread invokes that handler, so the two threads meet at mutex_.
 * Status reports turn into systemd notifications. The recorder at the end has no threads or lock
 * and simply stores what it is given.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/unix_address.hpp"
#include "platform/service_control.hpp"

namespace tvx::platform {
namespace {

// Sends one datagram to systemd's notify socket when the service runs under it.
void notify_systemd(std::string_view message) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return;
  const std::string_view where(path);
  // A leading '@' marks an abstract socket: "@name" is looked up as "name" in the abstract
  // namespace, anything else as a file path.
  auto addr = where.front() == '@' ? unix_abstract_address(where.substr(1)) : unix_path_address(where);
  if (!addr) return;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, addr->get(), addr->len);
  ::close(fd);
}

class LinuxServiceControl : public ServiceControl {
 public:
  std::expected<void, std::string> register_handler(std::u16string_view name, ControlHandler handler) override {
    // The name must have exactly one zero, at its end: "abc\0" passes, while "abc" and "a\0b\0"
    // are refused.
    if (name.empty() || name.back() != u'\0' || name.substr(0, name.size() - 1).find(u'\0') != std::u16string_view::npos) {
      return std::unexpected("invalid service name");
    }
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    return {};
  }

  std::expected<void, std::string> set_status(const ServiceStatus& status) override {
    if (status.current_state == SERVICE_RUNNING) {
      notify_systemd("READY=1\nSTATUS=running");
    } else if (status.current_state == SERVICE_STOPPED) {
      notify_systemd("STOPPING=1\nSTATUS=stopped");
    }
    return {};
  }

  // Runs on the dispatcher's thread, as the Windows handler does.
  void deliver(std::uint32_t control) {
    ControlHandler handler;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock and called outside it, so a handler that registers another one does
      // not deadlock on mutex_.
      handler = handler_;
    }
    if (handler) handler(control, 0, nullptr);
  }

 private:
  std::mutex mutex_;
  ControlHandler handler_;
};

}  // namespace

std::expected<void, std::string> start_service_dispatcher(const std::vector<ServiceTableEntry>& table) {
  if (table.empty() || !table.front().main) return std::unexpected("empty service table");

  // Block the stop signals before any thread exists so that every thread inherits the mask
  // and only this one receives them, synchronously.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigset_t previous;
  if (int err = pthread_sigmask(SIG_BLOCK, &stop_signals, &previous); err != 0) {
    return std::unexpected(files::errno_text("cannot block stop signals", err));
  }

  LinuxServiceControl control;
  std::atomic<bool> finished = false;
  std::thread service([&] {
    // The first argument is the service name without its terminator: "Svc\0" becomes "Svc".
    std::vector<std::u16string> args{table.front().name.substr(0, table.front().name.find(u'\0'))};
    table.front().main(control, std::move(args));
    finished = true;
  });

  // The 100 ms limit lets the loop notice `finished` when no signal comes, so the dispatcher
  // returns at most about that long after the main does.
  const timespec tick{0, 100'000'000};
  while (!finished) {
    int sig = sigtimedwait(&stop_signals, nullptr, &tick);
    // The loop goes on after a stop, because only the main's return ends it; a second signal
    // delivers another stop.
    if (sig == SIGTERM || sig == SIGINT) control.deliver(SERVICE_CONTROL_STOP);
  }
  // The thread uses `control` and `finished` by reference, so it must have ended before they go
  // out of scope.
  service.join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return {};
}

std::expected<void, std::string> RecordingServiceControl::register_handler(std::u16string_view name,
                                                                          ControlHandler h) {
  // A refused registration leaves the earlier name and handler as they were.
  if (fail_register) return std::unexpected("handler registration refused");
  registered_name = std::u16string(name);
  handler = std::move(h);
  return {};
}

std::expected<void, std::string> RecordingServiceControl::set_status(const ServiceStatus& status) {
  if (fail_status) return std::unexpected("status report refused");
  reports.push_back(status);
  return {};
}

}  // namespace tvx::platform
