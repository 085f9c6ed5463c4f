#pragma once
// A desktop of its own for a test: an Xvfb server on a display it picks (-displayfd), an XEmbed
// tray host on it, and fresh per-user XDG folders, so tests under ctest -j never share one; for
// the tray, a private session bus, a panel that hosts StatusNotifierItems and a headless Wayland
// compositor.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvx::test {

// A started helper program whose output is read off (its pipes never fill) and kept for
// diagnostics; killed and reaped on destruction.
class Helper;

class XServer {
 public:
  // Starts Xvfb (1024x768, 24 bits, no TCP); throws when it does not come up within 10 s.
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Helper> helper_;
  std::string display_;
};

// trayer on the display, at the top right; throws when it cannot start.
class TrayHost {
 public:
  explicit TrayHost(const std::string& display);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;
  bool running() const;
  std::string output() const;

 private:
  std::unique_ptr<Helper> helper_;
};

// openbox on the display: a real window manager (frames, iconifying, allowed actions); throws
// when it cannot start.
class WindowManager {
 public:
  explicit WindowManager(const std::string& display);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  std::unique_ptr<Helper> helper_;
};

// Fresh XDG_RUNTIME_DIR, XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME under a new folder
// for this process and its children; `isolated` also points XDG_DATA_DIRS and XDG_CONFIG_DIRS
// at empty folders, so nothing of the machine's desktop set-up is seen. On destruction the
// variables are restored and the folder is removed.
class PrivateXdgFolders {
 public:
  explicit PrivateXdgFolders(bool isolated = false);
  ~PrivateXdgFolders();
  PrivateXdgFolders(const PrivateXdgFolders&) = delete;
  PrivateXdgFolders& operator=(const PrivateXdgFolders&) = delete;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  std::filesystem::path config_home() const { return root_ / "config"; }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A private session bus (dbus-daemon with the session's configuration, so it starts the
// desktop's own services on demand) for this process and its children: DBUS_SESSION_BUS_ADDRESS
// names it until destruction. Throws when it does not come up within 10 s.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Helper> helper_;
  std::string address_;
  std::optional<std::string> saved_;
};

// Debian's xfce4-panel at the top of the display with only its notification area (the systray
// plugin, which is a StatusNotifierWatcher and host and an XEmbed tray at once); its
// configuration goes into XDG_CONFIG_HOME, so PrivateXdgFolders and a SessionBus come first.
// Throws when it cannot start.
class PanelHost {
 public:
  explicit PanelHost(const std::filesystem::path& config_home);
  ~PanelHost();
  PanelHost(const PanelHost&) = delete;
  PanelHost& operator=(const PanelHost&) = delete;
  bool running() const;
  std::string output() const;

 private:
  std::unique_ptr<Helper> helper_;
};

// Weston's headless compositor: a Wayland display of its own in XDG_RUNTIME_DIR (so
// PrivateXdgFolders comes first), for the application under Wayland. Throws when its socket does
// not appear within 10 s.
class WaylandCompositor {
 public:
  WaylandCompositor();
  ~WaylandCompositor();
  WaylandCompositor(const WaylandCompositor&) = delete;
  WaylandCompositor& operator=(const WaylandCompositor&) = delete;
  // The WAYLAND_DISPLAY value.
  const std::string& display() const { return socket_; }
  std::string output() const;

 private:
  std::unique_ptr<Helper> helper_;
  std::string socket_;
};

}  // namespace tvx::test
