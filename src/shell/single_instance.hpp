#pragma once
// One application instance per user and display session. The first start listens on a rendezvous
// socket; a later start hands its arguments and working directory over and ends. The rendezvous
// is a socket in a folder of our own under $XDG_RUNTIME_DIR (mode 0700, as that folder is), so no
// other account can take or reach it; without such a folder, an abstract Unix socket named after
// the application id, the user id and the display. Both sides check the other's user id
// (SO_PEERCRED), and a start waits only briefly for a rendezvous that does not take its
// connection: a process of another account can neither make us exit, nor hold our start, nor
// pass itself off as a second start.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tvx::shell {

// What a second start hands to the first.
struct InstanceRequest {
  std::vector<std::string> args;  // the second process's arguments, its program path first
  std::string cwd;                // its working directory
};

// The rendezvous of a first instance, served on the default GLib main context.
class InstanceListener {
 public:
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // Starts serving: each second start of our own user runs `on_second` on the main context's
  // thread (the main thread), after the second process got its answer. Call once.
  void serve(std::function<void(InstanceRequest)> on_second);

  const std::string& name() const { return name_; }

  // Takes a listening socket; claim_instance makes it.
  InstanceListener(int fd, std::string name);
  // Takes the lock that makes it the instance of a path socket, and that path: removed at the end.
  void keep_path(int lock, std::string path);

 private:
  struct Connection;
  friend struct InstanceCallbacks;
  void accept_pending();
  void finish(Connection* connection);

  int fd_;
  std::string name_;
  int lock_ = -1;
  std::string path_;
  unsigned watch_ = 0;
  std::function<void(InstanceRequest)> on_second_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

struct InstanceClaim {
  enum class Role {
    first,        // this process is the instance: `listener` is set
    handed_over,  // a running instance of ours took the request: end the process with 0
    alone,        // no rendezvous to be had (`note` says why): run without single instance
  } role = Role::alone;
  std::unique_ptr<InstanceListener> listener;
  std::string note;
};

// Claims the rendezvous of `app_id` for the current user and `display` (DISPLAY, else
// WAYLAND_DISPLAY, when empty). As a second start it hands `request` over and waits, a few seconds
// at most, for the first instance's answer; a rendezvous that takes no connection within two
// seconds leaves it alone. Needs no GTK; run it before any set-up.
InstanceClaim claim_instance(std::string_view app_id, const InstanceRequest& request, std::string_view display = {});

// The abstract socket name (without its leading NUL) for an application id, a user and a
// display; displays that name one session (":0" and ":0.0") give one name.
std::string rendezvous_name(std::string_view app_id, uid_t uid, std::string_view display);

// The path socket for a rendezvous name in our folder under $XDG_RUNTIME_DIR: a digest of the
// name, so it always fits a socket address.
std::string rendezvous_path(std::string_view folder, std::string_view name);

// The display session of this process: DISPLAY, else WAYLAND_DISPLAY, else empty.
std::string current_display();

}  // namespace tvx::shell
