#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/files.hpp"
#include "platform/process.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TVX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TVX_ASAN 1
#endif
#endif
#ifdef TVX_ASAN
#include <sanitizer/asan_interface.h>
#endif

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

// What the child does between clone and exec, all of it worked out before the clone: the child
// only makes system calls (no allocation, no lock, no glibc set*id, which would signal the
// parent's threads), as it runs in the parent's memory.
struct ChildPlan {
  int devnull = -1;
  Stdio stdio;
  int report = -1;  // close-on-exec: a failure's errno goes here, an exec closes it
  bool new_session = false;
  const gid_t* group = nullptr;  // the only group id, when set
  const ChildUser* user = nullptr;
  const std::string* login = nullptr;
  const char* dir = nullptr;
  char** argv = nullptr;
  char** env = nullptr;
};

long raw(long number, long a = 0, long b = 0, long c = 0) { return ::syscall(number, a, b, c); }

int run_child(void* p) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(p);
  reset_signals_in_child();
  int rfd = plan.report;
  // Move the report pipe above the standard descriptors before they are replaced.
  if (rfd < 3) rfd = ::fcntl(rfd, F_DUPFD_CLOEXEC, 3);
  int e = 0;
  if (::dup2(plan.devnull, 0) < 0 || (plan.stdio.out >= 0 && ::dup2(plan.stdio.out, 1) < 0) ||
      (plan.stdio.err >= 0 && ::dup2(plan.stdio.err, 2) < 0))
    e = errno;
  if (!e && ::dup2(rfd, 3) != 3) e = errno;
  if (!e) {
    rfd = 3;
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    raw(SYS_close_range, 4, ~0U, 0);
  }
  if (!e && plan.new_session && ::setsid() < 0) e = errno;
  if (!e && plan.group && (raw(SYS_setgroups, 1, reinterpret_cast<long>(plan.group)) != 0 || raw(SYS_setgid, *plan.group) != 0))
    e = errno;
  if (!e && plan.user && !plan.login->empty()) {
    int f = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
    if (f < 0 || ::write(f, plan.login->data(), plan.login->size()) != static_cast<ssize_t>(plan.login->size())) e = errno;
    if (f >= 0) ::close(f);
  }
  if (!e && plan.user &&
      (raw(SYS_setgroups, static_cast<long>(plan.user->groups.size()), reinterpret_cast<long>(plan.user->groups.data())) != 0 ||
       raw(SYS_setgid, plan.user->gid) != 0 || raw(SYS_setuid, plan.user->uid) != 0))
    e = errno;
  if (!e && *plan.dir && ::chdir(plan.dir) != 0) e = errno;
  if (!e) {
    ::execve(plan.argv[0], plan.argv, plan.env);
    e = errno;
  }
  (void)!::write(rfd, &e, sizeof(e));
  return 127;
}

#if defined(__x86_64__)
constexpr std::size_t CHILD_STACK = 64 * 1024;

// AddressSanitizer keeps the marks of the child's frames, which never return: cleared before the
// stack is used and before it is given back.
void clear_stack_marks([[maybe_unused]] void* stack) {
#ifdef TVX_ASAN
  __asan_unpoison_memory_region(stack, CHILD_STACK);
#endif
}

// clone3 that runs `fn(arg)` in the child on the given stack and ends the child with its result;
// the child's pid (or -errno) in the parent. A system call and a call are all the child does
// here: with CLONE_VM it must not return into the parent's frames.
long clone3_run(clone_args* args, int (*fn)(void*), void* arg) {
  long ret;
  register int (*call)(void*) asm("r12") = fn;
  register void* param asm("r13") = arg;
  asm volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xorl %%ebp, %%ebp\n\t"
      "movq %%r13, %%rdi\n\t"
      "callq *%%r12\n\t"
      "movl %%eax, %%edi\n\t"
      "movl %[exit], %%eax\n\t"
      "syscall\n\t"
      "hlt\n\t"
      "1:\n\t"
      : "=a"(ret)
      : "0"(static_cast<long>(SYS_clone3)), "D"(args), "S"(sizeof(clone_args)), "r"(call), "r"(param),
        [exit] "i"(SYS_exit)
      : "rcx", "r11", "memory");
  return ret;
}
#endif

// Starts the child of `plan` with the clone flags in `args`; its pid, or -errno. On x86-64 the
// child shares our memory until it execs (CLONE_VM | CLONE_VFORK, as posix_spawn does): no copy
// of the service's page tables for a process that is about to replace them, and this thread
// waits only for the exec, which it waits for anyway. Elsewhere: a copy, as fork makes.
long start_child(clone_args& args, ChildPlan& plan) {
  // Every signal blocked over the clone: no handler of ours may run in the child.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  long pid;
#if defined(__x86_64__)
  void* stack = ::mmap(nullptr, CHILD_STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    pid = -errno;
  } else {
    args.flags |= CLONE_VM | CLONE_VFORK;
    args.stack = reinterpret_cast<std::uint64_t>(stack);
    args.stack_size = CHILD_STACK;
    clear_stack_marks(stack);
    pid = clone3_run(&args, run_child, &plan);
    clear_stack_marks(stack);
    ::munmap(stack, CHILD_STACK);
  }
#else
  pid = ::syscall(SYS_clone3, &args, sizeof(args));
  if (pid == 0) ::_exit(run_child(&plan));
  if (pid < 0) pid = -errno;
#endif
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return pid;
}

// clone3 with CLONE_INTO_CGROUP: the child is born inside its group (the engine's, or the one
// outside every application group), so no instruction of the program runs elsewhere; group
// ids, login uid and user are taken before exec. A failure before exec reaches us through a
// close-on-exec pipe.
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
  ChildPlan plan{.devnull = devnull.get(),
                 .stdio = stdio,
                 .report = report->write.get(),
                 .new_session = options.new_session,
                 .group = !user && gid ? &group : nullptr,
                 .user = user,
                 .login = &login,
                 .dir = dir.c_str(),
                 .argv = argv.pointers.data(),
                 .env = env};

  int child_pidfd = -1;
  clone_args args{};
  args.flags = CLONE_PIDFD | (cgroup ? CLONE_INTO_CGROUP : 0);
  args.pidfd = reinterpret_cast<std::uint64_t>(&child_pidfd);
  args.exit_signal = SIGCHLD;
  args.cgroup = cgroup ? static_cast<std::uint64_t>(cgroup.get()) : 0;
  long pid = start_child(args, plan);
  if (pid < 0) return std::unexpected(files::errno_text("clone3", static_cast<int>(-pid)));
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
