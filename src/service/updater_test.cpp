/*
 * Checks the hand-over record and the folder handling against real files in a temporary folder of
 * each test's own. The record's text form is tested alone, then writing and cleaning up, then
 * read_relaunch with clock, log, launcher and console session replaced by the fixture. Since
 * read_relaunch deletes the record it reads, a test must call record() again before each further
 * round.
 */
#include "service/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace tvx::service {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

class UpdateFolder : public testing::Test {
 protected:
  // The process id and the test name keep tests apart that run at the same time in separate
  // processes.
  fs::path dir = fs::temp_directory_path() / ("tvx-updater-" + std::to_string(::getpid()) + "-" +
                                              testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

TEST(Relaunch, EncodesCompactlyInFieldOrder) {
  EXPECT_EQ(encode_relaunch({1, true, "1.1.16", 1700000000}),
            R"({"session":1,"reconnect":true,"version":"1.1.16","at":1700000000})");
  // The largest 32-bit session must be written unsigned, not as -1.
  EXPECT_EQ(encode_relaunch({4294967295u, false, "2", 0}), R"({"session":4294967295,"reconnect":false,"version":"2","at":0})");
}

TEST(Relaunch, Reader) {
  Relaunch want{7, true, "1.1.15", 99};
  // Members may come in any order, an unknown one is ignored whatever its value, and surrounding
  // blanks are allowed.
  EXPECT_EQ(parse_relaunch(R"( {"at":99,"x":[1],"version":"1.1.15","reconnect":true,"session":7} )"), want);
  EXPECT_EQ(parse_relaunch(R"([7,true,"1.1.15",99])"), want);
  // In turn: a missing member, a repeated one, a session one past the 32-bit range, a negative
  // one, three wrong types (99.0 is not an integer), text after the value, arrays one short and
  // one too long, and no JSON at all.
  const char* bad[] = {
      R"({"session":7,"reconnect":true,"version":"1.1.15"})",
      R"({"session":7,"reconnect":true,"version":"1.1.15","at":99,"at":99})",
      R"({"session":4294967296,"reconnect":true,"version":"1.1.15","at":99})",
      R"({"session":-1,"reconnect":true,"version":"1.1.15","at":99})",
      R"({"session":7,"reconnect":1,"version":"1.1.15","at":99})",
      R"({"session":7,"reconnect":true,"version":1,"at":99})",
      R"({"session":7,"reconnect":true,"version":"1.1.15","at":99.0})",
      R"({"session":7,"reconnect":true,"version":"1.1.15","at":99} 1)",
      R"([7,true,"1.1.15"])",
      R"([7,true,"1.1.15",99,5])",
      "not json",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_relaunch(text)) << text;
}

TEST_F(UpdateFolder, WriteRelaunchCreatesOrReplacesTheRecordRootOnly) {
  // Longer than the new record, so a file that was overwritten but not cut would show a tail of x.
  put(dir / "relaunch.json", std::string(500, 'x'));
  ASSERT_TRUE(write_relaunch(dir, {1, true, "1.1.16", 5}));
  EXPECT_EQ(slurp(dir / "relaunch.json"), R"({"session":1,"reconnect":true,"version":"1.1.16","at":5})");

  // Removed first so that the mode checked below is the one write_relaunch gives a new file, not
  // the one put() left.
  fs::remove(dir / "relaunch.json");
  ASSERT_TRUE(write_relaunch(dir, {2, false, "1.1.16", 6}));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "relaunch.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Never written through a link.
  fs::remove(dir / "relaunch.json");
  // The link's target does not exist, so a write through the link would create it and the check on
  // "target" would notice.
  fs::create_symlink(dir / "target", dir / "relaunch.json");
  EXPECT_FALSE(write_relaunch(dir, {1, true, "1.1.16", 5}));
  EXPECT_FALSE(fs::exists(dir / "target"));
  EXPECT_FALSE(write_relaunch(dir / "missing", {1, true, "1.1.16", 5}));
}

TEST_F(UpdateFolder, RemoveOldInstallersTakesOnlyLowerCaseExe) {
  for (const char* name : {"Tunvexor-update-1.1.14.exe", "a.exe", "B.EXE", "c.Exe", "relaunch.json", "d.exe.txt"}) {
    put(dir / name, "x");
  }
  // A folder is kept in spite of its extension.
  fs::create_directory(dir / "folder.exe");
  put(dir / "kept-target", "x");
  // link.exe must go while the file it points to stays.
  fs::create_symlink(dir / "kept-target", dir / "link.exe");
  remove_old_installers(dir);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // Directory order is unspecified. Sorting compares bytes, which puts the capital B first.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"B.EXE", "c.Exe", "d.exe.txt", "folder.exe", "kept-target", "relaunch.json"}));
  remove_old_installers(dir / "missing");  // nothing to do, nothing reported
}

// read_relaunch with its clock, log, launcher and console session in the test's hands.
class ReadRelaunch : public UpdateFolder {
 protected:
  static constexpr std::uint64_t kNow = 1'700'000'000;
  std::vector<std::string> log;
  struct Launch {
    std::string program, args;
    std::uint32_t session;
  };
  std::vector<Launch> launches;
  // The sessions in which the fake launcher succeeds; any other answers with an error naming the
  // session.
  std::set<std::uint32_t> sessions_with_user{3};
  // No user is there by default, so an unwanted fallback shows up as an extra, failing launch.
  std::optional<std::uint32_t> console = 5;

  // The log, launch and console lambdas capture this, so they see fixture members as they are when
  // called, even if changed after the options were built.
  RelaunchOptions options() {
    RelaunchOptions o;
    o.folder = dir;
    o.program = "/opt/tunvexor/tunvexor";
    o.running_version = "1.1.15";
    o.clock = [] { return kNow; };
    o.log = [this](std::string_view line) { log.emplace_back(line); };
    o.launch = [this](const fs::path& p, std::string_view args, std::uint32_t s) -> std::expected<void, std::string> {
      // Recorded before the verdict, so that failed tries appear in launches too.
      launches.push_back({p.string(), std::string(args), s});
      if (!sessions_with_user.contains(s)) return std::unexpected("no user in session " + std::to_string(s));
      return {};
    };
    o.console_session = [this] { return console; };
    return o;
  }
  // Also puts an installer in the folder, so each test can tell whether the clean-up at the end of
  // read_relaunch was reached.
  void record(std::uint32_t session, bool reconnect, std::string version, std::uint64_t at) {
    ASSERT_TRUE(write_relaunch(dir, {session, reconnect, std::move(version), at}));
    put(dir / "Tunvexor-update-1.1.15.exe", "installer");
  }
  bool installer_left() const { return fs::exists(dir / "Tunvexor-update-1.1.15.exe"); }
};

TEST_F(ReadRelaunch, ReopensTheAppInTheSavedSessionUpToTheWindow) {
  // Exactly 900 seconds old, the last age that is accepted.
  record(3, false, "1.1.15", kNow - 900);
  read_relaunch(options());
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].program, "/opt/tunvexor/tunvexor");
  EXPECT_EQ(launches[0].args, "--updated");
  EXPECT_EQ(launches[0].session, 3u);
  EXPECT_EQ(log, (std::vector<std::string>{"updated to 1.1.15: app reopened in session 3"}));
  EXPECT_FALSE(fs::exists(dir / "relaunch.json"));
  EXPECT_FALSE(installer_left());

  record(3, true, "1.1.15", kNow + 3600);  // a time in the future counts as age 0
  read_relaunch(options());
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[1].args, "--updated --reconnect");
}

TEST_F(ReadRelaunch, SilentCases) {
  // One second past the window: the record goes, but the early return leaves the installer.
  record(3, true, "1.1.15", kNow - 901);  // stale
  read_relaunch(options());
  EXPECT_FALSE(fs::exists(dir / "relaunch.json"));
  EXPECT_TRUE(installer_left());

  put(dir / "relaunch.json", "{not json");
  read_relaunch(options());
  EXPECT_FALSE(fs::exists(dir / "relaunch.json"));
  EXPECT_TRUE(installer_left());

  read_relaunch(options());  // no record at all
  auto no_program = options();
  no_program.program.reset();
  // Valid and fresh, so the missing program is the only reason not to launch; the record is used
  // up all the same.
  record(3, true, "1.1.15", kNow);
  read_relaunch(no_program);
  EXPECT_FALSE(fs::exists(dir / "relaunch.json"));

  auto no_folder = options();
  no_folder.folder.reset();
  read_relaunch(no_folder);
  // Neither list is cleared on the way, so these two checks cover all five cases above.
  EXPECT_TRUE(launches.empty());
  EXPECT_TRUE(log.empty());
}

TEST_F(ReadRelaunch, AnotherVersionIsLoggedAndTheInstallersKept) {
  // The record promises 1.1.16 while the options say 1.1.15 is running, as after an installer that
  // failed.
  record(3, true, "1.1.16", kNow);
  read_relaunch(options());
  EXPECT_TRUE(launches.empty());
  EXPECT_EQ(log, (std::vector<std::string>{"update to 1.1.16 did not finish (still 1.1.15)"}));
  EXPECT_FALSE(fs::exists(dir / "relaunch.json"));
  EXPECT_TRUE(installer_left());
}

TEST_F(ReadRelaunch, FallsBackToTheConsoleSession) {
  struct Case {
    std::uint32_t saved;
    std::optional<std::uint32_t> console;
    std::set<std::uint32_t> users;
    // The sessions expected to be tried, in order.
    std::vector<std::uint32_t> tried;
    std::string line;
  };
  // In turn: the console session rescues the launch; both fail and the last error is logged; no
  // console session; a console answer of 4294967295, which counts as none; and a console equal to
  // the saved session, which is not tried twice.
  const Case cases[] = {
      {4294967295u, 5, {5}, {4294967295u, 5}, "updated to 1.1.15: app reopened in session 5"},
      {4, 5, {}, {4, 5}, "updated to 1.1.15: could not reopen the app: no user in session 5"},
      {4, std::nullopt, {}, {4}, "updated to 1.1.15: could not reopen the app: no user in session 4"},
      {4, 4294967295u, {}, {4}, "updated to 1.1.15: could not reopen the app: no user in session 4"},
      {4, 4, {}, {4}, "updated to 1.1.15: could not reopen the app: no user in session 4"},
  };
  for (const auto& c : cases) {
    // The lists are emptied each round so that a row is compared with its own launches and lines
    // only.
    log.clear();
    launches.clear();
    console = c.console;
    sessions_with_user = c.users;
    record(c.saved, false, "1.1.15", kNow);
    read_relaunch(options());
    std::vector<std::uint32_t> tried;
    for (const auto& l : launches) tried.push_back(l.session);
    EXPECT_EQ(tried, c.tried) << c.saved;
    EXPECT_EQ(log, std::vector<std::string>{c.line}) << c.saved;
    EXPECT_FALSE(installer_left()) << "the reopen was tried: the installers go";
  }
}

}  // namespace
}  // namespace tvx::service
