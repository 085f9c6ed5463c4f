#pragma once
// What the window tests of the front-end share: a private desktop, the application started
// through WebKitWebDriver by a wrapper that gives it mounts of its own (the service's socket, the
// test CA, a hosts file), the settings of a signed-in installation, and the page's helpers.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/desktop.hpp"
#include "support/webdriver.hpp"

namespace tvx::test {

class FrontendHarness {
 public:
  struct Mount {
    std::filesystem::path source, target;
  };
  struct Launch {
    std::filesystem::path folder;  // where the wrapper scripts go
    std::vector<Mount> mounts;     // bound over the targets in the application's own mount namespace
    // The application's mount namespace starts as a copy of this process's (a service's, so that
    // it sees the same /etc and /run); the test's own when -1.
    pid_t mounts_of = -1;
  };

 protected:
  // A private desktop; call before write_settings (the settings live in its XDG folders).
  void start_desktop();
  // The stored settings of an installation (config.json) and the server list kept from an
  // earlier run (servers_v3.json), so the first screen already has it.
  void write_settings(const std::string& config_json, const std::string& server_file);
  // Starts the application through the driver and waits for the page to be ready: the location
  // button usable and the account's plan in the title bar.
  void start_app(const Launch& launch);
  // Saves a screenshot and prints what the driver and application said when the test failed;
  // then ends the application and the desktop.
  void end_app();

  std::string text(const std::string& css);
  // A click or a keystroke lands a moment before the page re-renders: the element to use next
  // may not be there yet.
  void await_element(const std::string& css);
  // Clicks as a person would, once the element has stopped moving.
  void click(const std::string& css);
  // Clicks until `done` (a script) holds, a few times at most: on a loaded machine a click can
  // land while the element is still being laid out, and then does nothing.
  bool click_until(const std::string& css, const std::string& done, int attempts = 3);
  // Types into a field as a person would, through the field's input event.
  void type(const std::string& css, const std::string& value);
  bool wait(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // A screenshot of the window as a person sees it once the panels have stopped moving.
  void shot(const std::string& name);

  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<WebDriver> driver_;
};

}  // namespace tvx::test
