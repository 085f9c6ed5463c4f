#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace tvx::platform {
namespace {

// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++; the system calls themselves are stable.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U));
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(files::errno_text("pipe", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct Argv {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
};

Argv make_argv(const SpawnOptions& options) {
  Argv a;
  a.storage.push_back(options.program.string());
  a.storage.insert(a.storage.end(), options.args.begin(), options.args.end());
  for (auto& s : a.storage) a.pointers.push_back(s.data());
  a.pointers.push_back(nullptr);
  return a;
}

// The service blocks its stop signals in every thread (and execve keeps a blocked mask): the child
// starts with none blocked and every signal at its default, so the exit event's SIGTERM reaches it.
void reset_signals_in_child() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
}

std::expected<pid_t, std::string> spawn_plain(const SpawnOptions& options, Argv& argv, int out, int err) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, options.work_dir.c_str());
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv.pointers[0], &actions, &attr, argv.pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(files::errno_text("posix_spawn", rc));
  return pid;
}

// clone3, with CLONE_INTO_CGROUP when a cgroup is given: the child is born inside it, so no
// instruction of the program runs outside it; a group id is taken before exec. Between clone and exec the child calls only async-signal-safe
// functions; a failure before exec reaches us through a close-on-exec pipe.
std::expected<pid_t, std::string> spawn_in_group(const SpawnOptions& options, Argv& argv, int out, int err,
                                                 UniqueFd& pidfd) {
  UniqueFd cgroup;
  if (options.cgroup) {
    cgroup.reset(::open(options.cgroup->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cgroup) return std::unexpected(files::errno_text("open " + options.cgroup->string(), errno));
  }
  const gid_t gid = options.group_id.value_or(0);
  UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull) return std::unexpected(files::errno_text("open /dev/null", errno));
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  std::string dir = options.work_dir.string();

  int child_pidfd = -1;
  clone_args args{};
  args.flags = CLONE_PIDFD | (cgroup ? CLONE_INTO_CGROUP : 0);
  args.pidfd = reinterpret_cast<std::uint64_t>(&child_pidfd);
  args.exit_signal = SIGCHLD;
  args.cgroup = cgroup ? static_cast<std::uint64_t>(cgroup.get()) : 0;
  long pid = ::syscall(SYS_clone3, &args, sizeof(args));
  if (pid < 0) return std::unexpected(files::errno_text("clone3", errno));
  if (pid == 0) {
    reset_signals_in_child();
    int rfd = report->write.get();
    // Move the report pipe above the standard descriptors before they are replaced.
    if (rfd < 3) rfd = ::fcntl(rfd, F_DUPFD_CLOEXEC, 3);
    int e = 0;
    if (::dup2(devnull.get(), 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) e = errno;
    if (!e && ::dup2(rfd, 3) != 3) e = errno;
    if (!e && options.group_id && (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0)) e = errno;
    if (!e) {
      rfd = 3;
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
      ::syscall(SYS_close_range, 4U, ~0U, 0U);
      if (::chdir(dir.c_str()) != 0) e = errno;
    }
    if (!e) {
      ::execve(argv.pointers[0], argv.pointers.data(), environ);
      e = errno;
    }
    (void)!::write(rfd, &e, sizeof(e));
    ::_exit(127);
  }
  pidfd.reset(child_pidfd);
  report->write.reset();
  int child_errno = 0;
  ssize_t n;
  do n = ::read(report->read.get(), &child_errno, sizeof(child_errno));
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof(child_errno))) {
    ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    pidfd.reset();
    return std::unexpected(files::errno_text("exec " + options.program.string(), child_errno));
  }
  return static_cast<pid_t>(pid);
}

}  // namespace

std::expected<ChildProcess, std::string> spawn_process(const SpawnOptions& options) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  auto argv = make_argv(options);

  UniqueFd pidfd;
  auto pid = options.cgroup || options.group_id ? spawn_in_group(options, argv, out->write.get(), err->write.get(), pidfd)
                            : spawn_plain(options, argv, out->write.get(), err->write.get());
  if (!pid) return std::unexpected(pid.error());
  // The pid cannot be recycled before we reap it, so opening its pidfd now is safe.
  if (!pidfd) pidfd.reset(pidfd_open(*pid));
  if (!pidfd) {
    int e = errno;
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return std::unexpected(files::errno_text("pidfd_open", e));
  }
  ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
  return ChildProcess(*pid, std::move(pidfd), std::move(out->read), std::move(err->read));
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      status_(std::exchange(o.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    reset();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() {
  if (running()) {
    terminate();
    wait();
  }
  pid_ = -1;
  status_.reset();
}

std::optional<int> ChildProcess::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = status;
  else if (r < 0) status_ = -1;  // not our child any more (reaped elsewhere): count it as gone
  return status_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto s = try_wait()) return s;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{pidfd_.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
  }
}

int ChildProcess::wait() {
  for (;;) {
    if (auto s = wait_for(std::chrono::hours(1))) return *s;
  }
}

bool ChildProcess::terminate() {
  if (!running()) return false;
  return pidfd_send_signal(pidfd_.get(), SIGKILL) == 0;
}

std::string exit_event_name(std::uint32_t pid, std::uint64_t generation) {
  return "Tunvexor_exit_" + std::to_string(pid) + "_" + std::to_string(generation);
}

void ExitEvent::attach(const ChildProcess& process) {
  pidfd_.reset(::fcntl(process.pidfd(), F_DUPFD_CLOEXEC, 0));
}

bool ExitEvent::signal() {
  signalled_ = true;
  return pidfd_ && pidfd_send_signal(pidfd_.get(), SIGTERM) == 0;
}

}  // namespace tvx::platform
