/*
 * Starts the service in a mount namespace of its own, prepared by a shell script, and talks to it
 * from outside. Its socket and its /etc exist only in that namespace, so they are reached through
 * /proc/PID/root. Two pids are kept: started_ is the direct child, the one that can be waited for,
 * and pid_ is the service; they differ when a pid namespace is asked for. After construction
 * wait_ready() tells when connections are accepted, and stop(), kill() or the destructor ends the
 * run.
 */
#include "support/service_process.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "base/unix_address.hpp"
#include "support/process_tree.hpp"

extern char** environ;

namespace tvx::testing {

namespace fs = std::filesystem;

// The pid and the counter make the name unique among running processes; a folder left by an
// earlier process with the same pid is emptied first. The counter has no lock, so call this from
// one thread at a time.
fs::path test_folder(const std::string& tag) {
  static int counter = 0;
  auto dir = fs::temp_directory_path() / ("tvx-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

namespace {

// The first child of a process (bounded wait for it to appear), or -1.
pid_t first_child(pid_t parent) {
  const auto path = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  // About one second in all: 500 tries with 2 ms between them.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    if (pid_t child = 0; in >> child) return child;
    // An existing but empty list means that the child is still to come; a vanished one means that
    // the parent has ended.
    if (!in && !fs::exists(path)) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

}  // namespace

ServiceProcess::ServiceProcess(Options options) {
  program_data_ = test_folder("pd");
  fs::create_directories("/run/tunvexor");  // the mount point; the service sees only its own tmpfs

  auto layer = options.etc_layer;
  // Only a layer made here is remembered in own_etc_layer_ and removed later; one passed in stays,
  // so that a following service can find its changes.
  if (layer.empty()) layer = own_etc_layer_ = test_folder("etc");
  fs::create_directories(layer / "upper");
  fs::create_directories(layer / "work");
  // The engine folder too: a service deletes the engine files of a previous run at start. And
  // /etc: without its own the service would not start, it must never write the host's.
  auto folder = [](const fs::path& kept, const char* mode, const char* at) {
    return (kept.empty() ? std::string("mount -t tmpfs -o mode=") + mode + " tmpfs "
                         : "mount --bind " + kept.string() + " ") + at + " && ";
  };
  // The two folders differ only in the case of one letter and are separate mounts. Every step is
  // chained with &&, so a mount that fails ends the script before the service starts.
  std::string script = folder(options.pipe_dir, "0755", "/run/tunvexor") + "mkdir -p /run/Tunvexor && " +
                       folder(options.engine_dir, "0700", "/run/Tunvexor");
  // The sized tmpfs covers the upper and work folders made above, so both are made again inside
  // it. It limits how much the service can write to /etc.
  if (!options.etc_size.empty()) {
    script += "mount -t tmpfs -o size=" + options.etc_size + " tmpfs " + layer.string() + " && mkdir " +
              (layer / "upper").string() + " " + (layer / "work").string() + " && ";
  }
  // Reads fall through to the host's /etc, while writes land in the upper folder.
  script += "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + (layer / "upper").string() +
            ",workdir=" + (layer / "work").string() + " /etc && ";
  if (!options.prelude.empty()) script += options.prelude + " && ";
  // The argument after the script becomes $0, here the program's path, so it needs no quoting
  // within the script. exec keeps the shell's pid, which pid_ relies on.
  script += "exec \"$0\" --service";
  std::vector<std::string> args;
  if (!options.netns.empty()) args = {"/usr/bin/nsenter", "--net=/run/netns/" + options.netns, "--"};
  const std::string program = options.program.empty() ? std::string(TVX_EXE) : options.program;
  // Private propagation keeps these mounts from spreading to the host.
  args.insert(args.end(), {"/usr/bin/unshare", "--mount", "--propagation", "private"});
  // With --fork, unshare stays as the parent and the service runs below it; --kill-child ends that
  // child when unshare dies.
  if (options.pid_namespace) args.insert(args.end(), {"--pid", "--fork", "--kill-child", "--mount-proc"});
  args.insert(args.end(), {"/bin/sh", "-c", script, program});

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // An inherited ProgramData is left out, because with two entries of one name a lookup usually
    // finds the first.
    if (!std::string_view(*e).starts_with("ProgramData=")) env.emplace_back(*e);
  }
  env.push_back("ProgramData=" + program_data_.string());
  for (auto& e : options.env) env.push_back(e);

  // These point into the strings of args and env, so both lists must be complete before and stay
  // unchanged until the spawn.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&started_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) started_ = -1;
  // Without a pid namespace, nsenter, unshare and the shell each replace themselves by exec, so
  // the spawned pid ends up being the service.
  pid_ = options.pid_namespace && started_ > 0 ? first_child(started_) : started_;
}

ServiceProcess::~ServiceProcess() {
  // Gone for good, not crashed: what the service's next start would end goes too, the engines
  // working in its engine folder.
  std::vector<pid_t> left;
  // Has to come before kill(), as /proc/PID/root goes away with the process.
  if (pid_ > 0) left = processes_working_in("/proc/" + std::to_string(pid_) + "/root/run/Tunvexor");
  kill();
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  std::error_code ec;
  fs::remove_all(program_data_, ec);
  if (!own_etc_layer_.empty()) fs::remove_all(own_etc_layer_, ec);
}

void ServiceProcess::kill() {
  // The checks for a positive pid matter: a signal sent to pid -1 goes to every process the caller
  // may signal.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  if (started_ > 0) {
    ::kill(started_, SIGKILL);
    ::waitpid(started_, nullptr, 0);
  }
  pid_ = started_ = -1;
}

// Does not block. It reports the end once, then forgets both pids, because the kernel may give the
// numbers to other processes.
bool ServiceProcess::reaped(int* status) {
  if (started_ <= 0 || ::waitpid(started_, status, WNOHANG) != started_) return false;
  pid_ = started_ = -1;
  return true;
}

// Compares device and inode instead of path text, since the same folder has different paths in
// different mount namespaces.
std::vector<pid_t> processes_working_in(const fs::path& folder) {
  std::vector<pid_t> found;
  struct stat want {};
  if (::stat(folder.c_str(), &want) != 0) return found;
  for (pid_t pid : test::all_processes()) {
    struct stat cwd {};
    if (::stat(("/proc/" + std::to_string(pid) + "/cwd").c_str(), &cwd) == 0 && cwd.st_dev == want.st_dev &&
        cwd.st_ino == want.st_ino)
      found.push_back(pid);
  }
  return found;
}

fs::path ServiceProcess::resolv_conf() const { return "/proc/" + std::to_string(pid_) + "/root/etc/resolv.conf"; }

std::string ServiceProcess::socket_path() const {
  return "/proc/" + std::to_string(pid_) + "/root/run/tunvexor/TunvexorService";
}

// Each try opens a real connection and closes it, which the service sees as a client. When the
// limit runs out the process is left running.
bool ServiceProcess::wait_ready(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (accepts(socket_path())) return true;
    // A service that has ended stops the wait at once instead of using up the limit; kill() then
    // clears what remains.
    if (pid_ <= 0 || reaped(nullptr)) {
      kill();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string ServiceProcess::log() const {
  std::ifstream in(program_data_ / "Tunvexor" / "service.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empty when nothing was running or the service did not end in time, in which case it still runs.
// An end by signal is given the way shells do it: SIGKILL, 9, becomes 137.
std::optional<int> ServiceProcess::stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (int status = 0; reaped(&status)) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// The caller owns the descriptor. On failure errno holds the reason, so it is saved across
// close(), which may change it.
int connect_to(const std::string& socket_path) {
  auto addr = unix_path_address(socket_path);
  if (!addr) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, addr->get(), addr->len) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool accepts(const std::string& socket_path) {
  int fd = connect_to(socket_path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Only a failed connect is an error. A limit that runs out, a closed connection and a failed read
// all return what has arrived so far, which may be empty.
std::expected<std::string, std::string> try_exchange(const std::string& socket_path, const std::string& request,
                                                     std::chrono::milliseconds read_limit, bool end_data) {
  int fd = connect_to(socket_path);
  if (fd < 0) return std::unexpected(files::errno_text("connect " + socket_path, errno));
  std::size_t sent = 0;
  while (sent < request.size()) {
    auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the service may close early (limit reached); read what it said
    sent += static_cast<std::size_t>(n);
  }
  // Closes only the sending side: the service sees the end of the request and can still answer.
  if (end_data) ::shutdown(fd, SHUT_WR);
  std::string reply;
  // The limit covers the whole reply, not each read, and starts after sending.
  auto until = std::chrono::steady_clock::now() + read_limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    auto n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

}  // namespace tvx::testing
