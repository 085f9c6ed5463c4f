#pragma once
// A private desktop for one window test: its own Xvfb display with a window manager (and, when
// asked, a tray host) and its own XDG folders, so that tests under ctest -j never share a
// display, storage or a runtime folder. It points this process's DISPLAY and XDG_* variables at
// them (children inherit them).
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/xvfb.hpp"

namespace tvx::test {

class DesktopSession {
 public:
  struct Options {
    bool window_manager = true;
    bool tray_host = false;
  };
  static std::expected<std::unique_ptr<DesktopSession>, std::string> start(Options options);
  static std::expected<std::unique_ptr<DesktopSession>, std::string> start() { return start(Options{}); }

  const std::string& display() const { return x_.display(); }
  const std::filesystem::path& root() const { return xdg_.root(); }

 private:
  DesktopSession() = default;
  XServer x_;
  PrivateXdgFolders xdg_;
  std::optional<WindowManager> wm_;
  std::optional<TrayHost> tray_;
};

// Runs this thread's GLib main context until `done` holds or the time is up; gives `done`'s
// last answer.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Where a test keeps what a person should look at (screenshots): under the build folder.
std::filesystem::path artefact_dir();

// Saves the whole screen of this process's display as artefacts/NAME.png; the error says why not.
std::expected<std::filesystem::path, std::string> save_screen(const std::string& name);

}  // namespace tvx::test
