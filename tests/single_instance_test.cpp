// Single instance between real processes: a second start hands its arguments and working
// folder to the first and ends with 0; a process of another user can neither squat the
// rendezvous to make a start exit nor be heard as a second start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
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

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    app_id_ = "com.tunvexor.test." + test::unique_name("si") + "." + std::to_string(counter++);
    ::setenv("TVX_PROBE_APP_ID", app_id_.c_str(), 1);
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  std::string name() const { return rendezvous_name(app_id_, ::geteuid(), display_); }

  std::string app_id_;
  std::string display_ = ":93.0";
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
