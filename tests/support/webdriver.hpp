#pragma once
// A small WebDriver client for tests: starts Debian's WebKitWebDriver on a free loopback port,
// opens a session that starts the given binary (as a browser) and drives its one window.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <atomic>

#include "base/json.hpp"
#include "platform/process.hpp"
#include "support/process_tree.hpp"

namespace tvx::test {

// Whether this build's application lets the driver in: without automation a session request
// would only wait for a window that never answers.
#ifdef TUNVEXOR_AUTOMATION
inline constexpr bool kAutomationBuilt = true;
#else
inline constexpr bool kAutomationBuilt = false;
#endif
inline constexpr const char* kNoAutomation = "built without TUNVEXOR_AUTOMATION";

class WebDriver {
 public:
  // The driver has no start time-out of its own: `limit` bounds the session request, long enough
  // for a window that starts slowly on a loaded machine. A failure says how long it waited.
  static std::expected<std::unique_ptr<WebDriver>, std::string> start(const std::string& binary,
                                                                       const std::vector<std::string>& args,
                                                                       std::chrono::seconds limit = std::chrono::seconds(90));
  // Ends the session, then every process the driver started (the application and its web
  // processes too, re-parented or not) and the driver; never waits for their output unbounded.
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Runs a script in the page ("return …"); its value.
  std::expected<json::Json, std::string> execute(const std::string& script, json::Json args = json::Json::array());
  // Runs a script whose last argument is the callback that gives its value.
  std::expected<json::Json, std::string> execute_async(const std::string& script, json::Json args = json::Json::array());
  // Polls a script until it returns true, at most `limit`.
  bool wait_until(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(15));

  std::expected<std::string, std::string> find(const std::string& css);  // element id
  std::expected<void, std::string> click(const std::string& element);
  // Loads an address, waiting at most `limit` for it (a refused load never completes).
  std::expected<void, std::string> navigate(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::expected<std::string, std::string> url();
  // Scripts and finds then run in that frame (an element id), or again in the top frame.
  std::expected<void, std::string> switch_to_frame(const std::string& element);
  std::expected<void, std::string> switch_to_top();
  // The viewport as PNG bytes.
  std::expected<std::string, std::string> screenshot_png();
  // Saves a screenshot under the build folder's artefacts; the path.
  std::expected<std::string, std::string> save_screenshot(const std::string& name);

  // The browser the driver started (our application), found among the driver's children.
  pid_t browser_pid() const;
  pid_t driver_pid() const { return driver_.pid(); }
  // The driver and everything it started.
  const ProcessTree& tree() const { return tree_; }
  // What the driver and the browser printed so far.
  std::string output() const;

 private:
  WebDriver() = default;
  std::expected<json::Json, std::string> request(const std::string& method, const std::string& path,
                                                 const json::Json* body, std::chrono::seconds limit);
  std::expected<json::Json, std::string> session_call(const std::string& method, const std::string& path,
                                                      const json::Json* body = nullptr);
  void drain(UniqueFd fd);

  ProcessTree tree_;
  int port_ = 0;
  std::string session_;
  platform::ChildProcess driver_;
  pid_t browser_ = -1;
  mutable std::mutex output_mutex_;
  std::string output_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> drains_;
};

}  // namespace tvx::test
