// The set-up's apt calls wait for another apt run that holds the lists lock, and give up with a
// clear message after their limit. apt-get runs for real on a lists folder of the test's own with
// no sources, so it takes that folder's lock and reaches no network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "support/line_reader.hpp"
#include "support/service_process.hpp"

namespace tvx::test {
namespace {

using namespace std::chrono_literals;

struct AptCase {
  const char* name;
  int limit_seconds;
  std::chrono::milliseconds held;  // how long the test holds the lock after apt's start
  bool succeeds;
  const char* said;
};

void PrintTo(const AptCase& c, std::ostream* os) { *os << c.name; }

class SetupScriptTest : public ::testing::TestWithParam<AptCase> {};

TEST_P(SetupScriptTest, AptWaitsForAHeldListsLock) {
  const AptCase& c = GetParam();
  const auto folder = testing::test_folder("aptlock");
  std::filesystem::create_directories(folder / "lists" / "partial");
  std::filesystem::create_directories(folder / "cache");
  std::filesystem::create_directories(folder / "sources.d");
  std::ofstream(folder / "sources.list").flush();

  // The lock apt takes: a write lock (fcntl) on the whole file, held as another apt run holds it.
  const int lock = ::open((folder / "lists" / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  ASSERT_GE(lock, 0);
  struct flock whole{};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(lock, F_SETLK, &whole), 0);

  const std::string script = "source '" + std::string(TVX_SOURCE_DIR) + "/tools/apt.sh' && apt_get -qq" +
                             " -o Dir::State::Lists='" + (folder / "lists").string() + "'" +
                             " -o Dir::Cache='" + (folder / "cache").string() + "'" +
                             " -o Dir::Etc::SourceList='" + (folder / "sources.list").string() + "'" +
                             " -o Dir::Etc::SourceParts='" + (folder / "sources.d").string() + "' update";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("TUNVEXOR_APT_WAIT_SECONDS=" + std::to_string(c.limit_seconds));
  auto apt = platform::spawn_process({.program = "/bin/bash", .args = {"-c", script}, .env = env});
  ASSERT_TRUE(apt) << apt.error();
  LineReader err(apt->take_stderr());

  std::this_thread::sleep_for(c.held);
  ::close(lock);  // the other run ends
  const auto status = apt->wait_for(60s);
  std::string said;
  for (std::string line; !(line = err.line(1s)).empty();) said += line + "\n";
  ASSERT_TRUE(status) << "apt_get did not end\n" << said;
  EXPECT_EQ(WIFEXITED(*status) && WEXITSTATUS(*status) == 0, c.succeeds) << *status << "\n" << said;
  EXPECT_NE(said.find(c.said), std::string::npos) << said;
  std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Locks, SetupScriptTest,
    ::testing::Values(AptCase{"released", 60, 3s, true, "setup: waiting (up to 60 s) for another apt run to end: "},
                      AptCase{"held", 2, 6s, false, "setup: another apt run still holds its lock after 2 s"}),
    [](const ::testing::TestParamInfo<AptCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tvx::test
