// Every test of the integration binary has a deadline of its own, below ctest's: a test that
// passes it says so, ends every process it started (those of the driver's trees too, however
// they were re-parented) and ends its process, so nothing waits for ctest's kill or outlives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/process_tree.hpp"

namespace tvx::test {
namespace {

// ctest gives each test 300 s; the deadline leaves time to report and clean up before that.
std::chrono::seconds deadline_from_environment() {
  if (const char* v = std::getenv("TVX_TEST_DEADLINE_SECONDS")) {
    const long s = std::strtol(v, nullptr, 10);
    if (s > 0) return std::chrono::seconds(s);
  }
  return std::chrono::seconds(240);
}

// The watch outlives the listener, which the test framework deletes at exit while the watching
// thread still waits: it is never destroyed.
class Watch {
 public:
  Watch() { std::thread([this] { run(); }).detach(); }

  void arm(std::string test) {
    std::lock_guard lock(mutex_);
    test_ = std::move(test);
    due_ = std::chrono::steady_clock::now() + limit_;
    changed_.notify_all();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    due_.reset();
    changed_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!due_) {
        changed_.wait(lock);
        continue;
      }
      const auto due = *due_;
      if (changed_.wait_until(lock, due) == std::cv_status::no_timeout || due_ != due) continue;
      std::fprintf(stderr, "\n%s: the test's deadline of %lld s has passed; ending what it started\n", test_.c_str(),
                   static_cast<long long>(limit_.count()));
      std::fflush(stderr);
      lock.unlock();
      end_all_process_trees();
      for (pid_t p : descendants_of(::getpid())) ::kill(p, SIGKILL);
      std::_Exit(1);
    }
  }

  const std::chrono::seconds limit_ = deadline_from_environment();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::string test_;
};

class Deadline : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override { watch_ = new Watch(); }
  void OnTestStart(const ::testing::TestInfo& info) override {
    watch_->arm(std::string(info.test_suite_name()) + "." + info.name());
  }
  void OnTestEnd(const ::testing::TestInfo&) override { watch_->disarm(); }

 private:
  Watch* watch_ = nullptr;  // never deleted, see Watch
};

[[maybe_unused]] const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Deadline);
  return true;
}();

}  // namespace
}  // namespace tvx::test
