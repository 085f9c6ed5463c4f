// The service's pipe, spoken to over its real socket by the real executable.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <thread>

#include "support/service_process.hpp"

namespace tvx::testing {
namespace {

using namespace std::chrono_literals;

const std::string kInitial =
    R"({"ok":true,"state":"disconnected","error":null,"message":null,"blocked":false,"kill_switch":false,)"
    R"("ipv6_guard":false,"block_ads":false,"ads_blocked":0})"
    "\n";
const std::string kBadRequest =
    R"({"ok":false,"state":"disconnected","error":"bad_request","message":null,"blocked":false,)"
    R"("kill_switch":false,"ipv6_guard":false,"block_ads":false,"ads_blocked":0})"
    "\n";

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.wait_ready()) << service_.log(); }
  std::string ask(const std::string& request) { return exchange(service_.socket_path(), request); }
  ServiceProcess service_;
};

TEST_F(PipeTest, StatusAndPingBeforeAnyConnect) {
  EXPECT_EQ(ask("{\"cmd\":\"status\"}\n"), kInitial);
  EXPECT_EQ(ask("{\"cmd\":\"ping\"}\n"), kInitial);
  EXPECT_EQ(ask("  {\"cmd\":\"status\"}\r\n"), kInitial);          // CR LF and white space
  EXPECT_EQ(ask("\xC2\xA0{\"cmd\":\"status\"}\xE3\x80\x80\n"), kInitial);  // Unicode white space
  EXPECT_EQ(exchange(service_.socket_path(), "{\"cmd\":\"status\"}", 15s, true), kInitial);  // end of data ends the line
  EXPECT_EQ(ask("{\"cmd\":\"disconnect\"}\n"), kInitial);          // nothing running: still disconnected
}

TEST_F(PipeTest, BadRequests) {
  for (const char* line : {"\n", "status\n", "{\"cmd\":\"Status\"}\n", "{\"cmd\":1}\n", "{\"cmd\":\"protect\"}\n",
                           "{\"cmd\":\"connect\",\"config\":\"c\",\"username\":\"u\"}\n",
                           "{\"cmd\":\"status\"}{\"cmd\":\"status\"}\n", "{\"cmd\":\"status\",\"cmd\":\"ping\"}\n"}) {
    EXPECT_EQ(ask(line), kBadRequest) << line;
  }
}

TEST_F(PipeTest, KeysInAnyOrder) {
  auto reply = ask("{\"kill_switch\":true,\"whatever\":[1,2],\"cmd\":\"protect\"}\n");
  EXPECT_TRUE(reply.starts_with("{\"ok\":true,")) << reply;
}

TEST_F(PipeTest, OneRequestPerConnection) {
  EXPECT_EQ(ask("{\"cmd\":\"status\"}\n{\"cmd\":\"ping\"}\n"), kInitial);
  EXPECT_EQ(ask("{\"cmd\":\"status\"}\nnot json\n"), kInitial);
}

TEST_F(PipeTest, ReadLimit) {
  const std::size_t limit = 262144;
  std::string request = "{\"cmd\":\"status\"}";
  EXPECT_EQ(ask(request + std::string(limit + 1000, ' ') + "\n"), kInitial);  // cut inside the white space

  EXPECT_EQ(ask("[\"" + std::string(limit + 1000, 'a') + "\"]\n"), kBadRequest);  // an over-long line is cut

  // A cut through a two-byte character leaves invalid UTF-8: no reply at all.
  std::string split = "[\"" + std::string(limit - 3, 'a') + "\xC3\xA9\"]\n";
  ASSERT_EQ(split[limit - 1], '\xC3');
  EXPECT_EQ(ask(split), "");
}

TEST_F(PipeTest, InvalidUtf8GetsNoReply) { EXPECT_EQ(ask("{\"cmd\":\"status\",\"x\":\"\xFF\"}\n"), ""); }

TEST_F(PipeTest, SilentClientIsClosedAfterTenSecondsWithoutReply) {
  auto start = std::chrono::steady_clock::now();
  auto silent = std::async(std::launch::async, [&] { return exchange(service_.socket_path(), "", 30s); });
  // A stalled client holds up nobody else.
  EXPECT_EQ(ask("{\"cmd\":\"status\"}\n"), kInitial);
  EXPECT_EQ(silent.get(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
}

TEST_F(PipeTest, PartialLineIsClosedAfterTenSeconds) {
  auto partial = std::async(std::launch::async, [&] { return exchange(service_.socket_path(), "{\"cmd\":", 30s); });
  EXPECT_EQ(partial.get(), "");
}

TEST_F(PipeTest, SecondServiceOnTheSamePipeStops) {
  auto pd2 = test_folder("pd2");
  std::string env_pd = "ProgramData=" + pd2.string();
  std::string mnt = "--mount=/proc/" + std::to_string(service_.pid()) + "/ns/mnt";
  const char* argv[] = {"/usr/bin/nsenter", mnt.c_str(), "--", "/usr/bin/env", env_pd.c_str(), TVX_EXE, "--service", nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ifstream in(pd2 / "Tunvexor" / "service.log");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("] pipe server stopped: access denied"), std::string::npos) << log;
  EXPECT_NE(log.find("] service stopped\n"), std::string::npos) << log;
  std::filesystem::remove_all(pd2);

  EXPECT_EQ(ask("{\"cmd\":\"status\"}\n"), kInitial);  // the first one is untouched
}

TEST_F(PipeTest, TermStopsTheServiceCleanly) {
  EXPECT_EQ(service_.stop(), 0);
  auto log = service_.log();
  EXPECT_NE(log.find("] service started\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] service stopped\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("pipe server stopped"), std::string::npos) << log;
}

TEST(PipeStale, StaleSocketFileIsReplaced) {
  // What a killed service leaves behind: a socket file nobody listens on.
  ServiceProcess service({.prelude = "python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('/run/tunvexor/TunvexorService')\""});
  ASSERT_TRUE(service.wait_ready()) << service.log();
  EXPECT_EQ(exchange(service.socket_path(), "{\"cmd\":\"ping\"}\n"), kInitial);
}

}  // namespace
}  // namespace tvx::testing
