#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tvx::platform {
namespace {

namespace fs = std::filesystem;

std::string read_all(const UniqueFd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

ChildProcess spawn_sh(const std::string& script, const fs::path& dir = "/") {
  auto child = spawn_process({.program = "/bin/sh", .args = {"-c", script}, .work_dir = dir});
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
  return child ? std::move(*child) : ChildProcess{};
}

TEST(Process, PipesFolderAndNullInput) {
  auto dir = fs::temp_directory_path() / ("tvx-proc-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // `cat` ends at once because standard input is /dev/null; fd 9 would be an inherited descriptor.
  auto child = spawn_sh("cat; pwd; echo 'to err' >&2; ls /proc/self/fd/9 2>/dev/null; exit 3", dir);
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  EXPECT_EQ(read_all(out), dir.string() + "\n");
  EXPECT_EQ(read_all(err), "to err\n");
  auto status = child.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_FALSE(child.running());
  fs::remove_all(dir);
}

TEST(Process, StartFailuresNameTheCause) {
  auto missing = spawn_process({.program = "/nonexistent/openvpn", .work_dir = "/"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
  auto bad_dir = spawn_process({.program = "/bin/true", .work_dir = "/nonexistent-folder"});
  EXPECT_FALSE(bad_dir);
}

TEST(Process, WaitLimitTerminateAndDrop) {
  auto child = spawn_sh("exec sleep 30");
  EXPECT_FALSE(child.wait_for(std::chrono::milliseconds(50)));
  EXPECT_TRUE(child.terminate());
  auto status = child.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);

  pid_t pid;
  {
    auto dropped = spawn_sh("exec sleep 30");
    pid = dropped.pid();
  }
  // Killed and reaped by the destructor: the pid is no longer our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(Process, ExitEventSendsSigtermOnce) {
  EXPECT_EQ(exit_event_name(4242, 7), "Tunvexor_exit_4242_7");
  auto child = spawn_sh("trap 'echo got-term; exit 0' TERM; echo ready; while :; do sleep 0.05; done");
  auto out = child.take_stdout();
  char buf[6];
  ASSERT_EQ(::read(out.get(), buf, sizeof(buf)), 6);  // "ready\n": the trap is set
  ExitEvent event(exit_event_name(static_cast<std::uint32_t>(::getpid()), 1));
  event.attach(child);
  EXPECT_FALSE(event.is_signalled());
  EXPECT_TRUE(event.signal());
  EXPECT_TRUE(event.is_signalled());
  EXPECT_EQ(read_all(out), "got-term\n");
  auto status = child.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  ExitEvent unattached("Tunvexor_exit_1_1");
  EXPECT_FALSE(unattached.signal());
}

// The service spawns with SIGTERM blocked (its stop signals) and SIGPIPE ignored; neither may
// reach the child, or the exit event's SIGTERM waits in vain until the stop time runs out.
TEST(Process, ChildStartsWithCleanSignals) {
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &saved), 0);
  auto saved_pipe = ::signal(SIGPIPE, SIG_IGN);
  for (std::optional<gid_t> group : {std::optional<gid_t>{}, std::optional<gid_t>{::getgid()}}) {
    SCOPED_TRACE(group ? "in group" : "plain");
    auto child = spawn_process({.program = "/bin/sleep", .args = {"30"}, .work_dir = "/", .group_id = group});
    ASSERT_TRUE(child) << child.error();
    // The masks of the started program itself (spawning returns once it has been executed).
    std::ifstream proc("/proc/" + std::to_string(child->pid()) + "/status");
    std::uint64_t blocked = ~0ull, ignored = ~0ull;
    for (std::string line; std::getline(proc, line);) {
      if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
      if (line.starts_with("SigIgn:")) ignored = std::stoull(line.substr(7), nullptr, 16);
    }
    EXPECT_EQ(blocked & (1ull << (SIGTERM - 1)), 0u);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
    ExitEvent event("Tunvexor_exit_1_1");
    event.attach(*child);
    ASSERT_TRUE(event.signal());
    auto status = child->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
  }
  ::signal(SIGPIPE, saved_pipe);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// The cgroup v2 hierarchy: /sys/fs/cgroup itself, or its "unified" part on a hybrid layout.
std::optional<fs::path> cgroup2_root() {
  for (fs::path p : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    if (fs::exists(p / "cgroup.procs") && fs::exists(p / "cgroup.controllers")) return p;
  }
  return std::nullopt;
}

TEST(Process, StartsInsideTheGivenCgroup) {
  auto root = cgroup2_root();
  if (!root) GTEST_SKIP() << "no cgroup v2 hierarchy";
  std::string name = "tvx-proc-test-" + std::to_string(::getpid());
  auto group = *root / name;
  ASSERT_TRUE(fs::create_directory(group) || fs::exists(group));
  {
    auto child = spawn_process({.program = "/bin/cat", .args = {"/proc/self/cgroup"}, .work_dir = "/", .cgroup = group});
    ASSERT_TRUE(child) << child.error();
    auto out = child->take_stdout();
    EXPECT_NE(read_all(out).find("0::/" + name + "\n"), std::string::npos);
    child->wait();
    auto missing = spawn_process({.program = "/nonexistent", .work_dir = "/", .cgroup = group});
    EXPECT_FALSE(missing);
  }
  ::rmdir(group.c_str());
}

// Only the standard descriptors reach a child: Asio opens its sockets without close-on-exec, and
// a child holding one would keep a listener or a client's connection of the service.
TEST(Process, OnlyTheStandardDescriptorsAreInherited) {
  int leaked = ::socket(AF_UNIX, SOCK_STREAM, 0);  // no SOCK_CLOEXEC, as Asio makes them
  ASSERT_GE(leaked, 3);
  auto dir = fs::temp_directory_path() / ("tvx-fds-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // `ls` itself opens the folder it lists as descriptor 3.
  const std::string list = "ls /proc/self/fd | tr '\\n' ' '";
  auto child = spawn_sh(list);
  auto out = child.take_stdout();
  EXPECT_EQ(read_all(out), "0 1 2 3 ");
  ASSERT_TRUE(spawn_detached({.program = "/bin/sh", .args = {"-c", list + " > " + (dir / "fds").string()}}));
  for (int i = 0; i < 500 && !fs::exists(dir / "fds"); ++i) ::usleep(10000);
  ::usleep(50000);
  std::ifstream in(dir / "fds");
  std::string fds((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(fds, "0 1 2 3 ");
  ::close(leaked);
  fs::remove_all(dir);
}

// A child that is not the engine starts outside every application group: where the process
// was before it joined its own, not in it (a group is inherited by every descendant).
TEST(Process, ChildrenStartOutsideTheGroupsUnlessGivenOne) {
  auto root = cgroup2_root();
  if (!root) GTEST_SKIP() << "no cgroup v2 hierarchy";
  std::string outside = "tvx-outside-" + std::to_string(::getpid());
  std::string engine = "tvx-engine-" + std::to_string(::getpid());
  for (auto& n : {outside, engine}) ASSERT_TRUE(fs::create_directory(*root / n) || fs::exists(*root / n));
  set_outside_group({.cgroup = *root / outside});
  {
    auto plain = spawn_process({.program = "/bin/cat", .args = {"/proc/self/cgroup"}});
    ASSERT_TRUE(plain) << plain.error();
    auto out = plain->take_stdout();
    EXPECT_NE(read_all(out).find("0::/" + outside + "\n"), std::string::npos);
    plain->wait();
    auto in_group = spawn_process({.program = "/bin/cat", .args = {"/proc/self/cgroup"}, .cgroup = *root / engine});
    ASSERT_TRUE(in_group) << in_group.error();
    auto out2 = in_group->take_stdout();
    EXPECT_NE(read_all(out2).find("0::/" + engine + "\n"), std::string::npos);
    in_group->wait();
  }
  set_outside_group({});
  for (auto& n : {outside, engine}) ::rmdir((*root / n).c_str());
}

// A child started as a user of a login session carries that session's login uid, as a login
// sets it, before it takes the user's ids.
TEST(Process, UserAndLoginUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto child = spawn_process({.program = "/bin/sh",
                              .args = {"-c", "echo $(id -u) $(id -g) $(cat /proc/self/loginuid)"},
                              .work_dir = "/",
                              .user = ChildUser{65534, 65534, {}, 65534}});
  ASSERT_TRUE(child) << child.error();
  auto out = child->take_stdout();
  EXPECT_EQ(read_all(out), "65534 65534 65534\n");
  child->wait();
}

}  // namespace
}  // namespace tvx::platform
