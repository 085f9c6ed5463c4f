// Xvfb, a window manager and private XDG folders for window tests.
#include "support/desktop.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/netns.hpp"

namespace tvx::test {

namespace {

// Reads the display number Xvfb writes once it accepts connections (-displayfd 1).
std::expected<std::string, std::string> read_display_number(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("Xvfb did not start within 20 s");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::unexpected("Xvfb ended before it gave its display");
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

std::filesystem::path artefact_dir() {
  std::filesystem::path dir = std::filesystem::path(TVX_BUILD_DIR) / "artefacts";
  std::filesystem::create_directories(dir);
  return dir;
}

std::expected<std::unique_ptr<DesktopSession>, std::string> DesktopSession::start(bool window_manager) {
  std::unique_ptr<DesktopSession> s(new DesktopSession());
  s->root_ = std::filesystem::temp_directory_path() / (unique_name("tvxdesk") + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(s->root_);
  for (const char* sub : {"data", "cache", "config", "runtime"}) std::filesystem::create_directories(s->root_ / sub);
  std::filesystem::permissions(s->root_ / "runtime", std::filesystem::perms::owner_all);

  auto xvfb = platform::spawn_process({.program = "/usr/bin/Xvfb",
                                       .args = {"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"},
                                       .work_dir = s->root_});
  if (!xvfb) return std::unexpected("cannot start Xvfb: " + xvfb.error());
  s->xvfb_ = std::move(*xvfb);
  auto out = s->xvfb_.take_stdout();
  auto number = read_display_number(out.get());
  if (!number) return std::unexpected(number.error());
  s->display_ = ":" + *number;

  ::setenv("DISPLAY", s->display_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (s->root_ / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (s->root_ / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (s->root_ / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (s->root_ / "runtime").c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);

  if (window_manager) {
    auto wm = platform::spawn_process({.program = "/usr/bin/openbox", .args = {"--sm-disable"}, .work_dir = s->root_});
    if (!wm) return std::unexpected("cannot start the window manager: " + wm.error());
    s->wm_ = std::move(*wm);
    // The manager owns the screen once it has set its check window.
    for (int i = 0; i < 100; ++i) {
      if (sh_output("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return s;
}

DesktopSession::~DesktopSession() {
  wm_.terminate();
  wm_.wait_for(std::chrono::seconds(2));
  xvfb_.terminate();
  xvfb_.wait_for(std::chrono::seconds(2));
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

}  // namespace tvx::test
