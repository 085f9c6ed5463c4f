// Single instance between real processes: a second start hands its arguments and working
// folder to the first and ends with 0; a process of another user can neither squat the
// rendezvous to make a start exit or hang, nor be heard as a second start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "shell/single_instance.hpp"
#include "support/line_reader.hpp"
#include "support/netns.hpp"
#include "support/squatter.hpp"

namespace tvx::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A started program with a line reader on its standard output.
struct Running {
  platform::ChildProcess child;
  test::LineReader out;

  explicit Running(platform::ChildProcess c) : child(std::move(c)), out(child.take_stdout()) {}
  std::string line(std::chrono::milliseconds limit = 10s) { return out.line(limit); }

  // Exit code, or -1 when it did not end within 10 s.
  int exit_code() {
    auto status = child.wait_for(10s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
};

Running start(const std::string& program, std::vector<std::string> args, const std::filesystem::path& cwd = "/") {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.work_dir = cwd;
  auto child = platform::spawn_process(options);
  if (!child) ADD_FAILURE() << child.error();
  return Running(std::move(*child));
}

Running start_probe(std::vector<std::string> args, const std::filesystem::path& cwd = "/") {
  return start(TVX_INSTANCE_PROBE, std::move(args), cwd);
}

// A Python program run as the user nobody.
Running start_as_nobody(const std::string& script, std::vector<std::string> args) {
  std::vector<std::string> all = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", "/usr/bin/python3",
                                  "-c", script};
  all.insert(all.end(), args.begin(), args.end());
  return start("/usr/bin/setpriv", std::move(all), "/tmp");
}

// Each test has an application id of its own and, unless it asks for the abstract socket, a
// runtime folder of its own (0700, as a session's is).
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    app_id_ = "com.tunvexor.test." + test::unique_name("si") + "." + std::to_string(counter++);
    ::setenv("TVX_PROBE_APP_ID", app_id_.c_str(), 1);
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    runtime_ = std::filesystem::temp_directory_path() / test::unique_name("si-runtime");
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(runtime_);
  }
  // Without a runtime folder: the abstract socket, which any account can bind first.
  void use_abstract() { ::unsetenv("XDG_RUNTIME_DIR"); }
  std::string name() const { return rendezvous_name(app_id_, ::geteuid(), display_); }

  std::string app_id_;
  std::string display_ = ":93.0";
  std::filesystem::path runtime_;
};

TEST_F(SingleInstanceTest, SecondStartHandsItsArgumentsAndFolderToTheFirstAndEndsWithZero) {
  Running first = start_probe({});
  ASSERT_EQ(first.line(), "first");

  const std::filesystem::path folder = std::filesystem::temp_directory_path() / test::unique_name("si-cwd");
  std::filesystem::create_directories(folder);
  Running second = start_probe({"--lang=ru", "two words", ""}, folder);
  EXPECT_EQ(second.line(), "handed");
  EXPECT_EQ(second.exit_code(), 0);

  std::vector<std::string> received;
  for (std::string l = first.line(); !l.empty() && l != "end"; l = first.line()) received.push_back(l);
  EXPECT_THAT(received, ElementsAre("cwd=" + folder.string(), std::string("arg=") + TVX_INSTANCE_PROBE, "arg=--lang=ru",
                                    "arg=two words", "arg="));

  // Another display session of the same user is an instance of its own; ":93" is the same one.
  ::setenv("DISPLAY", ":94", 1);
  Running elsewhere = start_probe({});
  EXPECT_EQ(elsewhere.line(), "first");
  ::setenv("DISPLAY", ":93", 1);
  Running again = start_probe({});
  EXPECT_EQ(again.line(), "handed");
  EXPECT_EQ(again.exit_code(), 0);
  std::filesystem::remove_all(folder);
}

TEST_F(SingleInstanceTest, StartsAtTheSameTimeMakeOneInstance) {
  std::vector<Running> starts;
  for (int i = 0; i < 6; ++i) starts.push_back(start_probe({"--n=" + std::to_string(i)}));
  int first = -1, handed = 0;
  for (int i = 0; i < 6; ++i) {
    const std::string said = starts[i].line();
    if (said == "first") {
      EXPECT_EQ(first, -1) << "two first instances";
      first = i;
    } else {
      EXPECT_EQ(said, "handed");
      EXPECT_EQ(starts[i].exit_code(), 0);
      ++handed;
    }
  }
  ASSERT_NE(first, -1);
  EXPECT_EQ(handed, 5);
  int received = 0;
  for (std::string l = starts[first].line(); !l.empty(); l = starts[first].line(std::chrono::milliseconds(500))) {
    if (l.starts_with("cwd=")) ++received;
  }
  EXPECT_EQ(received, 5);
}

TEST_F(SingleInstanceTest, AnotherUsersSquatterIsNotObeyed) {
  use_abstract();
  // The squatter listens on our name and answers like a first instance would.
  Running squatter = start_as_nobody(R"(
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind('\0' + sys.argv[1])
s.listen()
print('listening', flush=True)
c, _ = s.accept()
c.settimeout(3)
data = b''
try:
    while True:
        d = c.recv(4096)
        if not d: break
        data += d
    c.sendall(b'ok\n')
except Exception:
    pass
print('got', len(data), flush=True)
)",
                                     {name()});
  ASSERT_EQ(squatter.line(), "listening");

  Running start = start_probe({"--lang=ru"});
  const std::string said = start.line();
  EXPECT_THAT(said, HasSubstr("alone: "));
  EXPECT_THAT(said, HasSubstr("another user (uid 65534)"));
  EXPECT_EQ(start.exit_code(), 3) << "the start must go on, not end as a handed-over second start";
  EXPECT_EQ(squatter.line(), "got 0") << "nothing of ours reaches the squatter";
}

TEST_F(SingleInstanceTest, AnotherUsersProcessIsNotHeardAsASecondStart) {
  use_abstract();
  Running first = start_probe({});
  ASSERT_EQ(first.line(), "first");

  Running intruder = start_as_nobody(R"(
import socket, sys
c = socket.socket(socket.AF_UNIX)
c.connect('\0' + sys.argv[1])
c.settimeout(3)
try:
    c.sendall(b'/evil\0intruder\0')
    c.shutdown(socket.SHUT_WR)
    answer = c.recv(16)
except OSError:
    answer = b''
print('answer', repr(answer), flush=True)
)",
                                     {name()});
  EXPECT_EQ(intruder.line(), "answer b''");

  Running second = start_probe({"legit"});
  EXPECT_EQ(second.line(), "handed");
  EXPECT_EQ(first.line(), "cwd=/") << "the intruder's request must not have been taken";
}

// Another account binds our abstract name, listens with a backlog of 0 and fills the queue with
// connections of its own, never accepting: a start without a runtime folder runs on its own
// within the connect's limit, and one with its folder never meets the squatter at all.
TEST_F(SingleInstanceTest, SquatterThatNeverAcceptsHoldsNoStart) {
  auto squatter = test::squat_abstract_socket(name());
  ASSERT_TRUE(squatter) << squatter.error();

  Running with_folder = start_probe({});
  EXPECT_EQ(with_folder.line(), "first");
  Running second = start_probe({"--lang=ru"});
  EXPECT_EQ(second.line(), "handed");
  EXPECT_EQ(second.exit_code(), 0);
  EXPECT_EQ(with_folder.line(), "cwd=/");

  use_abstract();
  const auto t0 = std::chrono::steady_clock::now();
  Running without = start_probe({});
  EXPECT_THAT(without.line(), HasSubstr("alone: single instance: the rendezvous neither binds nor answers"));
  EXPECT_EQ(without.exit_code(), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
}

// The path socket: made in our folder under the runtime folder, replaced when the instance that
// made it was killed, and not used where the runtime folder is open to others.
TEST_F(SingleInstanceTest, PathSocketInThePrivateRuntimeFolder) {
  const auto folder = runtime_ / "tunvexor";
  {
    Running first = start_probe({});
    ASSERT_EQ(first.line(), "first");
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(rendezvous_path(folder.string(), name())).type(),
              std::filesystem::file_type::socket);
    ::kill(first.child.pid(), SIGKILL);
    first.exit_code();
  }
  ASSERT_TRUE(std::filesystem::exists(rendezvous_path(folder.string(), name()))) << "what a killed instance leaves";
  Running next = start_probe({});
  EXPECT_EQ(next.line(), "first");
  Running second = start_probe({});
  EXPECT_EQ(second.line(), "handed");

  const auto open_runtime = std::filesystem::temp_directory_path() / test::unique_name("si-open");
  std::filesystem::create_directories(open_runtime);
  std::filesystem::permissions(open_runtime, std::filesystem::perms::all);
  ::setenv("XDG_RUNTIME_DIR", open_runtime.c_str(), 1);
  ::setenv("DISPLAY", ":95", 1);
  Running elsewhere = start_probe({});
  EXPECT_EQ(elsewhere.line(), "first");
  EXPECT_FALSE(std::filesystem::exists(open_runtime / "tunvexor"));
  std::filesystem::remove_all(open_runtime);
}

TEST(RendezvousName, OneNamePerApplicationUserAndDisplaySession) {
  const std::string base = rendezvous_name("com.tunvexor.client.service.v1", 1000, ":0");
  EXPECT_EQ(base, "com.tunvexor.client.service.v1/uid=1000/display=:0");
  EXPECT_EQ(rendezvous_name("com.tunvexor.client.service.v1", 1000, ":0.1"), base);
  EXPECT_NE(rendezvous_name("com.tunvexor.client.service.v1", 1001, ":0"), base);
  EXPECT_NE(rendezvous_name("com.tunvexor.client.service.v1", 1000, ":1"), base);
  EXPECT_NE(rendezvous_name("com.tunvexor.client.service.v1", 1000, "wayland-0"), base);
  // A long display name goes in as a digest and still fits an abstract socket name.
  const std::string long_name = rendezvous_name("com.tunvexor.client.service.v1", 1000, std::string(200, 'x'));
  EXPECT_LT(long_name.size(), 107u);
  EXPECT_NE(long_name, rendezvous_name("com.tunvexor.client.service.v1", 1000, std::string(201, 'x')));
}

}  // namespace
}  // namespace tvx::shell
