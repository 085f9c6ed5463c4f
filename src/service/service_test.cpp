/*
 * Runs the control handler and the whole service lifecycle against a recording control in place of
 * a real dispatcher. The fixture points ProgramData and the pipe path into a directory of its own.
 * Lifecycle tests judge a run by the reports the control recorded and by the service log read back
 * from that directory, cut down to bare messages so that line prefixes do not matter.
 */
#include "service/service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/async.hpp"

namespace tvx::service {
namespace {

namespace fs = std::filesystem;

TEST(ControlHandler, Table) {
  struct Case {
    std::uint32_t control;
    std::uint32_t result;
    bool stops;
  };
  // An accepted control gives 0 and an unsupported one 120; of the accepted ones, interrogate
  // alone must leave the stop event unset.
  const Case cases[] = {
      {platform::SERVICE_CONTROL_STOP, 0, true},       {platform::SERVICE_CONTROL_SHUTDOWN, 0, true},
      {platform::SERVICE_CONTROL_INTERROGATE, 0, false}, {platform::SERVICE_CONTROL_PAUSE, 120, false},
      {3, 120, false},                                  {0x10, 120, false},
  };
  for (const auto& c : cases) {
    async::Event stop;
    EXPECT_EQ(service_control_handler(c.control, 0, nullptr, &stop), c.result) << c.control;
    EXPECT_EQ(stop.is_set(), c.stops) << c.control;
  }
}

TEST(ServiceName, Wide) { EXPECT_EQ(service_name_wide(), u"TunvexorService"); }

class ServiceMainTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs and tests apart; a leftover of the same name is removed
    // before use.
    dir_ = fs::temp_directory_path() / ("tvx-service-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("ProgramData", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ProgramData");
    fs::remove_all(dir_);
  }
  std::string log() {
    std::ifstream in(dir_ / "Tunvexor" / "service.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  ServiceOptions options() { return {.pipe_path = (dir_ / "run" / "TunvexorService").string()}; }

  fs::path dir_;
};

// Strips the bracketed prefix: in "[t] service started" the "] " is found at 2, so the message
// begins at 4.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto close = line.find("] ");
    EXPECT_TRUE(line.starts_with("[") && close != std::string::npos) << line;
    // A real service ends the engines that services gone before it left, wherever they came
    // from: another test running meanwhile may have left one on purpose.
    if (line.find("] engine: ended ") != std::string::npos) continue;
    out.push_back(line.substr(close + 2));
  }
  return out;
}

TEST_F(ServiceMainTest, RunsUntilStoppedAndReportsRunningThenStopped) {
  platform::RecordingServiceControl control;
  std::thread service([&] { service_main(control, {u"TunvexorService"}, options()); });
  auto socket = fs::path(options().pipe_path);
  // Waits at most 200 times 10 ms, about two seconds, for the socket that shows the pipe server is
  // up.
  for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::is_socket(socket));
  ASSERT_TRUE(control.handler);
  EXPECT_EQ(control.registered_name, std::u16string(u"TunvexorService") + u'\0');
  EXPECT_EQ(control.handler(platform::SERVICE_CONTROL_STOP, 0, nullptr), 0u);
  service.join();

  ASSERT_EQ(control.reports.size(), 2u);
  // State 4 is running, accepting stop and shutdown (1 | 4 = 5); the final report has state 1 and
  // accepts nothing.
  EXPECT_EQ(control.reports[0], (platform::ServiceStatus{0x10, 4, 5, 0, 0, 0, 10000}));
  EXPECT_EQ(control.reports[1], (platform::ServiceStatus{0x10, 1, 0, 0, 0, 0, 10000}));
  EXPECT_EQ(messages(log()), (std::vector<std::string>{"service started", "service stopped"}));
  EXPECT_FALSE(fs::exists(socket));  // the pipe goes with the service
}

TEST_F(ServiceMainTest, StopBeforeThePipeServerStartsStillStops) {
  platform::RecordingServiceControl control;
  auto opts = options();
  // This hook runs after the running report and before the pipe server, so the stop is already set
  // when the server starts. An early stop that got lost would leave service_main, called on this
  // thread, waiting.
  opts.read_relaunch = [&] { control.handler(platform::SERVICE_CONTROL_SHUTDOWN, 0, nullptr); };
  service_main(control, {}, opts);
  EXPECT_EQ(control.reports.size(), 2u);
  EXPECT_EQ(messages(log()), (std::vector<std::string>{"service started", "service stopped"}));
}

TEST_F(ServiceMainTest, FailedRegistrationOrRunningReportEndsAtOnce) {
  for (bool fail_register : {true, false}) {
    platform::RecordingServiceControl control;
    control.fail_register = fail_register;
    control.fail_status = !fail_register;
    service_main(control, {}, options());
    EXPECT_TRUE(control.reports.empty());
  }
  // Both rounds write to the same log, so it holds one failure from each, in order, and no
  // "service started".
  EXPECT_EQ(messages(log()), (std::vector<std::string>{"service failed: handler registration refused",
                                                       "service failed: status report refused"}));
}

}  // namespace
}  // namespace tvx::service
