// A private desktop for window tests, from the Xvfb, window manager and tray host helpers.
#include "support/desktop.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <stdexcept>

namespace tvx::test {

std::filesystem::path artefact_dir() {
  std::filesystem::path dir = std::filesystem::path(TVX_BUILD_DIR) / "artefacts";
  std::filesystem::create_directories(dir);
  return dir;
}

// The condition is tested before the clock, so one that already holds gives true even with a limit
// of zero.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Handles what is ready without blocking; the pause after it keeps the wait from spinning a
    // core.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(5'000);
  }
  return true;
}

std::expected<std::filesystem::path, std::string> save_screen(const std::string& name) {
  // The test process opens the display itself (once); it shows nothing of its own.
  static const bool opened = gtk_init_check(nullptr, nullptr);
  // The first call's result is kept for the whole process, so a failed opening is not tried again.
  if (!opened) return std::unexpected("cannot open the display");
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!shot) return std::unexpected("cannot read the screen");
  const auto path = artefact_dir() / (name + ".png");
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr);
  // The pixbuf is ours to release, and doing it before the check covers both outcomes.
  g_object_unref(shot);
  if (!saved) {
    // The text is copied first because freeing the error frees its message too.
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(why);
  }
  return path;
}

std::expected<std::unique_ptr<DesktopSession>, std::string> DesktopSession::start(Options options) {
  try {
    // The constructor is private, so std::make_unique cannot be used; the display exists once this
    // returns.
    std::unique_ptr<DesktopSession> s(new DesktopSession());
    ::setenv("DISPLAY", s->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    // If a helper throws, unwinding destroys the session and what it had started.
    if (options.window_manager) s->wm_.emplace(s->display());
    if (options.tray_host) s->tray_.emplace(s->display());
    return s;
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
}

}  // namespace tvx::test
