#pragma once
// The tray icon the application keeps: a StatusNotifierItem where the session bus has a
// StatusNotifierWatcher (what today's desktops host, X11 and Wayland alike), else an XEmbed icon
// for an old system tray. When a watcher comes or goes later (a panel restarted) the icon moves
// to the protocol that is there; on a Wayland display there is no XEmbed. Main thread only: every D-Bus call and X event arrives on the
// main loop.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/app_shell.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace tvx::shell {

// The menu and the icon's events, as the application's tray code knows them.
using client::TrayButton;
using client::TrayButtonState;
using client::TrayEvent;
using client::TrayMenu;
using client::TrayMenuItem;

struct TrayOptions {
  std::string id = "main";
  std::string title = "Tunvexor";  // the name a tray host or a screen reader gives the icon
  std::string tooltip;
  TrayMenu menu;
  // Off: a left click never opens the menu, the right button does. On: both do.
  bool menu_on_left_click = false;
  std::span<const std::uint8_t> icon_png;  // empty: no image
  std::function<void(std::string_view item_id)> on_menu_item;
  std::function<void(const TrayEvent&)> on_event;
};

class StatusTray;
class StatusNotifierTray;

class Tray final : public client::TrayIcon {
 public:
  enum class Protocol { none, status_notifier, xembed };

  // Needs GTK initialised on this thread. Looks for a watcher on the session bus (session_bus());
  // without a bus, only the XEmbed icon. Fails on options the protocols refuse (check_tray_menu,
  // check_tray_text) or an image that does not decode.
  static std::expected<std::unique_ptr<Tray>, std::string> create(TrayOptions options);
  ~Tray() override;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  std::expected<void, std::string> set_tooltip(const std::string& text) override;
  std::expected<void, std::string> set_menu(const TrayMenu& menu) override;

  // The protocol the icon is offered on now (none while the bus is still asked for a watcher, and
  // on a display with neither protocol).
  Protocol protocol() const;
  // True while a host shows the icon: a watcher took the item, or an XEmbed tray embedded it.
  bool reaches_user() const;
  // Called on the main loop whenever protocol() or reaches_user() may have changed.
  void on_change(std::function<void()> fn) { on_change_ = std::move(fn); }

  StatusNotifierTray* status_notifier() const { return sni_.get(); }
  StatusTray* xembed() const { return xembed_.get(); }

 private:
  explicit Tray(TrayOptions options);
  void use_status_notifier(const std::string& watcher);
  void use_xembed();
  void changed() const;

  TrayOptions options_;
  GDBusConnection* bus_ = nullptr;
  unsigned watch_ = 0;
  std::unique_ptr<StatusNotifierTray> sni_;
  std::unique_ptr<StatusTray> xembed_;
  std::function<void()> on_change_;
};

// The session bus of this desktop, or none when there is no session bus to reach. Never starts a
// bus of its own (no autolaunch): a desktop session always has one. Its loss does not end the
// process. A new reference.
GDBusConnection* session_bus();

// The checks every protocol makes: every item has a non-empty id seen once, texts are UTF-8.
std::expected<void, std::string> check_tray_menu(const TrayMenu& menu);
std::expected<void, std::string> check_tray_text(std::string_view text, std::string_view what);

}  // namespace tvx::shell
