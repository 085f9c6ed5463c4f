#pragma once
// Child processes started from an argument list (never through a shell), and the engine's named
// exit event. A `ChildProcess` owns its child: dropped while the child runs, it kills and reaps it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"

namespace tvx::platform {

// The user a child runs as: ids taken in the child before the program runs, after its audit
// login uid was set (as a login does), so that it counts as part of that user's login session.
struct ChildUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::optional<std::uint32_t> login_uid;
};

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0], which is the program's path
  std::filesystem::path work_dir;  // the child's current folder; the caller's when empty
  // When set, the child starts inside this cgroup v2 folder: it is placed there before it runs a
  // single instruction of the program, so every socket it opens carries that cgroup. When not
  // set, it starts outside every application group (see `set_outside_group`).
  std::optional<std::filesystem::path> cgroup;
  // When set (where no cgroup v2 exists), the child runs with this as its only group id.
  std::optional<gid_t> group_id;
  std::optional<std::vector<std::string>> env;  // "NAME=value"; the caller's environment when unset
  std::optional<ChildUser> user;
  bool new_session = false;  // a session (and process group) of its own
  bool null_stderr = false;  // standard error to /dev/null instead of a pipe
};

// Where children start that belong to no application group: the cgroup the process was in, and
// its group id, before it joined a group of its own. Set once at start, before any thread.
struct OutsideGroup {
  std::optional<std::filesystem::path> cgroup;
  std::optional<gid_t> gid;
};
void set_outside_group(OutsideGroup group);

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, UniqueFd pidfd, UniqueFd out, UniqueFd err)
      : pid_(pid), pidfd_(std::move(pidfd)), stdout_(std::move(out)), stderr_(std::move(err)) {}
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Readable once the child has exited; stays valid until the record is dropped.
  int pidfd() const { return pidfd_.get(); }
  // The read ends of the child's standard output and standard error, handed out once.
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Reaps the child when it has exited: its wait status, or none while it runs.
  std::optional<int> try_wait();
  // Waits at most `limit` for the exit; the wait status, or none when the time ran out.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // Waits without a limit.
  int wait();
  // Kills the child (SIGKILL, the stand-in for TerminateProcess); false when that failed.
  bool terminate();
  bool running() const { return pid_ > 0 && !status_; }

 private:
  void reset();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<int> status_;
};

// Starts the program with standard input from /dev/null and standard output and standard error
// on pipes; no other descriptor of ours reaches the child, and it starts with no signal blocked
// and every signal at its default. The error text names the cause.
std::expected<ChildProcess, std::string> spawn_process(const SpawnOptions& options);

// Starts the program the same way but not as ours to keep: its standard output and standard
// error are the caller's, nobody waits for it (a thread reaps it), and it outlives the record.
std::expected<void, std::string> spawn_detached(const SpawnOptions& options);

// "Tunvexor_exit_{pid}_{generation}": the name the engine's exit event carries.
std::string exit_event_name(std::uint32_t pid, std::uint64_t generation);

// The manual-reset exit event of one engine run. Signalling it asks the engine to exit: on Linux
// the engine gets SIGTERM, through a pidfd so that a recycled process id is never hit. It stays
// signalled once set.
class ExitEvent {
 public:
  explicit ExitEvent(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  // Binds the event to the process it asks to exit.
  void attach(const ChildProcess& process);
  bool signal();
  bool is_signalled() const { return signalled_; }

 private:
  std::string name_;
  UniqueFd pidfd_;
  bool signalled_ = false;
};

}  // namespace tvx::platform
