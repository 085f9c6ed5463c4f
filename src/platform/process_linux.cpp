#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/files.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace tvx::platform {
namespace {

// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++; the system calls themselves are stable.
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

std::mutex outside_mutex;
OutsideGroup outside_group;

// The service blocks its stop signals in every thread (and execve keeps a blocked mask): the child
// starts with none blocked and every signal at its default, so the exit event's SIGTERM reaches it.
void reset_signals_in_child() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
}

// What the child gets for its standard descriptors: -1 keeps the caller's.
struct Stdio {
  int out = -1;
  int err = -1;
};

// clone3 with CLONE_INTO_CGROUP: the child is born inside its group (the engine's, or the one
// outside every application group), so no instruction of the program runs elsewhere; group
// ids, login uid and user are taken before exec. Between clone and exec the child calls only
// async-signal-safe functions; a failure before exec reaches us through a close-on-exec pipe.
std::expected<pid_t, std::string> spawn_child(const SpawnOptions& options, Argv& argv, Stdio stdio, UniqueFd& pidfd) {
  std::optional<std::filesystem::path> cgroup_dir = options.cgroup;
  std::optional<gid_t> gid = options.group_id;
  if (!cgroup_dir && !gid) {
    std::lock_guard lock(outside_mutex);
    cgroup_dir = outside_group.cgroup;
    gid = outside_group.gid;
  }
  UniqueFd cgroup;
  if (cgroup_dir) {
    cgroup.reset(::open(cgroup_dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cgroup) return std::unexpected(files::errno_text("open " + cgroup_dir->string(), errno));
  }
  UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull) return std::unexpected(files::errno_text("open /dev/null", errno));
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  const std::string dir = options.work_dir.string();
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (options.env) {
    env_storage = *options.env;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  const ChildUser* user = options.user ? &*options.user : nullptr;
  const std::string login = user && user->login_uid ? std::to_string(*user->login_uid) : std::string();
  const gid_t group = gid.value_or(0);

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
    if (::dup2(devnull.get(), 0) < 0 || (stdio.out >= 0 && ::dup2(stdio.out, 1) < 0) ||
        (stdio.err >= 0 && ::dup2(stdio.err, 2) < 0))
      e = errno;
    if (!e && ::dup2(rfd, 3) != 3) e = errno;
    if (!e) {
      rfd = 3;
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
      ::syscall(SYS_close_range, 4U, ~0U, 0U);
    }
    if (!e && options.new_session && ::setsid() < 0) e = errno;
    if (!e && !user && gid && (::setgroups(1, &group) != 0 || ::setgid(group) != 0)) e = errno;
    if (!e && user && !login.empty()) {
      int f = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
      if (f < 0 || ::write(f, login.data(), login.size()) != static_cast<ssize_t>(login.size())) e = errno;
      if (f >= 0) ::close(f);
    }
    if (!e && user &&
        (::setgroups(user->groups.size(), user->groups.data()) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0))
      e = errno;
    if (!e && !dir.empty() && ::chdir(dir.c_str()) != 0) e = errno;
    if (!e) {
      ::execve(argv.pointers[0], argv.pointers.data(), env);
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
  ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
  return static_cast<pid_t>(pid);
}

}  // namespace

void set_outside_group(OutsideGroup group) {
  std::lock_guard lock(outside_mutex);
  outside_group = std::move(group);
}

std::expected<ChildProcess, std::string> spawn_process(const SpawnOptions& options) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  Pipe err;
  if (options.null_stderr) {
    err.write.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!err.write) return std::unexpected(files::errno_text("open /dev/null", errno));
  } else {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    err = std::move(*made);
  }
  auto argv = make_argv(options);
  UniqueFd pidfd;
  auto pid = spawn_child(options, argv, {out->write.get(), err.write.get()}, pidfd);
  if (!pid) return std::unexpected(pid.error());
  return ChildProcess(*pid, std::move(pidfd), std::move(out->read), std::move(err.read));
}

std::expected<void, std::string> spawn_detached(const SpawnOptions& options) {
  auto argv = make_argv(options);
  UniqueFd pidfd;
  auto pid = spawn_child(options, argv, {}, pidfd);
  if (!pid) return std::unexpected(pid.error());
  // Not waited for, yet not left as a zombie either.
  try {
    std::thread([pid = *pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the child stays a zombie until the service ends; it runs all the same.
  }
  return {};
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
