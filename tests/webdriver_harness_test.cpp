// The window tests' harness fails fast and leaves nothing behind when the driver or the window
// misbehaves: whatever the driver started is ended with it, re-parented or not.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/desktop.hpp"
#include "support/service_process.hpp"
#include "support/process_tree.hpp"
#include "support/webdriver.hpp"

namespace tvx::test {
namespace {

using namespace std::chrono_literals;

// A "browser" that never answers the session and keeps the driver's output open: what an
// application built without automation does.
TEST(WebDriverHarness, AWindowThatNeverAnswersFailsWithinItsLimitAndLeavesNoProcess) {
  const auto folder = testing::test_folder("wdsilent");
  const auto mark_file = folder / "mark";
  const auto browser = folder / "browser.sh";
  std::ofstream(browser) << "#!/bin/sh\necho \"TVX_TEST_TREE=$TVX_TEST_TREE\" > '" << mark_file.string()
                         << "'\nexec sleep 300\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);

  const auto t0 = std::chrono::steady_clock::now();
  auto driver = WebDriver::start(browser.string(), {}, 3s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(driver);
  EXPECT_NE(driver.error().find("no session after "), std::string::npos) << driver.error();
  // The limit, and the clean-up, bound the failure: not the browser's own 300 s.
  EXPECT_LT(took, 60s);

  std::string mark;
  std::getline(std::ifstream(mark_file), mark);
  ASSERT_EQ(mark.rfind("TVX_TEST_TREE=", 0), 0u) << "the browser never ran";
  ASSERT_GT(mark.size(), std::string("TVX_TEST_TREE=").size());
  const auto left = marked_processes(mark);
  EXPECT_TRUE(left.empty()) << "left running:\n" << describe_processes(left);
  std::filesystem::remove_all(folder);
}

TEST(WebDriverHarness, ADriverThatDiesMidSessionFailsAtOnceAndLeavesNoProcess) {
  if (!kAutomationBuilt) GTEST_SKIP() << kNoAutomation;
  auto desktop = DesktopSession::start({.window_manager = false});
  ASSERT_TRUE(desktop) << desktop.error();
  auto driver = WebDriver::start(TVX_EXE, {"--automation"});
  ASSERT_TRUE(driver) << driver.error();
  ASSERT_TRUE((*driver)->wait_until("return !!document.querySelector('.titlebar')", 60s));
  const std::string mark = (*driver)->tree().mark();
  // The driver, our application and its web processes.
  const auto before = marked_processes(mark);
  ASSERT_GE(before.size(), 3u) << describe_processes(before);

  ASSERT_EQ(::kill((*driver)->driver_pid(), SIGKILL), 0);
  // Nobody answers any more: a call fails instead of waiting.
  auto answer = (*driver)->execute("return 1");
  EXPECT_FALSE(answer);
  driver->reset();

  const auto left = marked_processes(mark);
  EXPECT_TRUE(left.empty()) << "left running:\n" << describe_processes(left);
}

}  // namespace
}  // namespace tvx::test
