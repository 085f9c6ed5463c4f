#pragma once
// A private desktop for one window test: its own Xvfb display with a window manager, and its own
// XDG folders, so that tests under ctest -j never share a display, storage or a runtime folder.
// It points this process's DISPLAY and XDG_* variables at them (children inherit them).
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/process.hpp"

namespace tvx::test {

class DesktopSession {
 public:
  static std::expected<std::unique_ptr<DesktopSession>, std::string> start(bool window_manager = true);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  const std::string& display() const { return display_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  DesktopSession() = default;
  std::filesystem::path root_;
  std::string display_;
  platform::ChildProcess xvfb_;
  platform::ChildProcess wm_;
};

// Where a test keeps what a person should look at (screenshots): under the build folder.
std::filesystem::path artefact_dir();

}  // namespace tvx::test
