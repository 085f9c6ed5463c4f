#include "platform/session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/pipe.hpp"

namespace tvx::platform {
namespace {

namespace fs = std::filesystem;

class SessionTree : public testing::Test {
 protected:
  fs::path root = fs::temp_directory_path() / ("tvx-session-" + std::to_string(::getpid()) + "-" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
  SessionSources sources{root / "proc", root / "systemd"};

  void SetUp() override { fs::create_directories(root / "proc"); }
  void TearDown() override { fs::remove_all(root); }

  void put(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void process(int pid, std::string_view session, std::string_view loginuid, std::string_view environ = "") {
    auto dir = root / "proc" / std::to_string(pid);
    put(dir / "sessionid", session);
    put(dir / "loginuid", loginuid);
    put(dir / "environ", environ);
  }
  static std::string env_of(const SessionUser& u, std::string_view name) {
    for (const auto& v : u.env) {
      if (v.starts_with(std::string(name) + "=")) return v.substr(name.size() + 1);
    }
    return "<unset>";
  }
};

using namespace std::string_view_literals;

TEST_F(SessionTree, FindsTheUserAndTheDisplayOfTheSession) {
  process(10, "4294967295", "4294967295", "DISPLAY=:5"sv);                      // a daemon: no session
  process(11, "7", "0", "SECRET=1\0PATH=/bin\0"sv);                              // no display here
  process(12, "7\n", "0\n", "SECRET=1\0DISPLAY=:9\0XAUTHORITY=/x\0LD_PRELOAD=/evil.so\0"sv);
  process(13, "8", "0", "DISPLAY=:1"sv);                                          // another session
  put(root / "proc" / "self" / "sessionid", "7");                                // not a process id

  auto user = find_session_user(7, sources);
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->uid, 0u);
  EXPECT_EQ(env_of(*user, "DISPLAY"), ":9");
  EXPECT_EQ(env_of(*user, "XAUTHORITY"), "/x");
  EXPECT_EQ(env_of(*user, "HOME"), "/root");
  EXPECT_EQ(env_of(*user, "USER"), "root");
  EXPECT_EQ(env_of(*user, "SECRET"), "<unset>");
  EXPECT_EQ(env_of(*user, "LD_PRELOAD"), "<unset>");
  EXPECT_EQ(env_of(*user, "PATH"), "/usr/local/bin:/usr/bin:/bin");

  EXPECT_EQ(find_session_user(9, sources).error(), "no user in session 9");
  EXPECT_EQ(find_session_user(UNKNOWN_SESSION, sources).error(), "no user in session 4294967295");
  process(14, "9", "4294967295");  // a session whose processes have no login user
  EXPECT_EQ(find_session_user(9, sources).error(), "no user in session 9");
}

TEST_F(SessionTree, ConsoleSessionIsTheActiveSessionOfSeat0) {
  EXPECT_EQ(active_console_session(sources), std::nullopt);
  put(root / "systemd" / "seats" / "seat0", "IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\n");
  EXPECT_EQ(active_console_session(sources), std::nullopt);
  put(root / "systemd" / "sessions" / "c2", "UID=1000\nUSER=u\nACTIVE=1\nAUDIT=12\n");
  EXPECT_EQ(active_console_session(sources), 12u);
  put(root / "systemd" / "seats" / "seat0", "ACTIVE=../sessions/c2\n");
  EXPECT_EQ(active_console_session(sources), std::nullopt);
}

TEST_F(SessionTree, LaunchStartsTheProgramAsTheUserWithItsEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a program as a session's user needs root";
  process(20, "31", "0", "DISPLAY=:42\0"sv);
  auto app = root / "app" / "tunvexor";
  auto out = root / "app" / "ran.txt";
  put(app, "#!/bin/sh\n{ echo \"$*\"; echo \"$DISPLAY\"; pwd; id -u; cat /proc/self/loginuid; echo; } > ran.tmp && "
           "mv ran.tmp ran.txt\n");
  fs::permissions(app, fs::perms::owner_all);

  ASSERT_TRUE(launch_in_session(app, "--updated --reconnect", 31, sources));
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::stringstream s;
  s << in.rdbuf();
  // Inside the user's login session: its login uid is the user's, so the service's pipe admits it.
  EXPECT_EQ(s.str(), "--updated --reconnect\n:42\n" + (root / "app").string() + "\n0\n0\n");

  // Another user: the program runs with that user's id.
  fs::remove(out);
  fs::permissions(root / "app", fs::perms::all);
  fs::permissions(app, fs::perms::all);
  process(21, "33", "65534", "WAYLAND_DISPLAY=wayland-0\0"sv);
  ASSERT_TRUE(launch_in_session(app, "--updated", 33, sources));
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in2(out);
  std::stringstream s2;
  s2 << in2.rdbuf();
  EXPECT_EQ(s2.str(), "--updated\n\n" + (root / "app").string() + "\n65534\n65534\n");

  EXPECT_EQ(launch_in_session(app, "--updated", 32, sources).error(), "no user in session 32");
  auto missing = launch_in_session(root / "app" / "missing", "--updated", 31, sources);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("CreateProcessAsUser failed (")) << missing.error();
  EXPECT_NE(missing.error().find("No such file or directory)"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace tvx::platform
