#pragma once
// The tray icon as a StatusNotifierItem: the item object on the session bus (GDBus) with the
// product image as pixmaps, the tooltip and Activate for the left click, and its menu over
// com.canonical.dbusmenu (libdbusmenu). A watcher shows it once it is registered there. Main
// thread only; the bus's calls arrive on the main loop.
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shell/tray.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;
typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace tvx::shell {

// The product image at one size, as the protocol carries it: ARGB32 in network byte order.
struct SniPixmap {
  int width = 0, height = 0;
  std::vector<std::uint8_t> argb;
};

class StatusNotifierTray final {
 public:
  // The item's object path, where a watcher that was given only a bus name looks for it.
  static constexpr const char* kItemPath = "/StatusNotifierItem";

  // Exports the item and its menu on `bus` (the session bus: the menu's library serves it there)
  // under a bus name of its own. Fails on options the protocol refuses or an image that does
  // not decode.
  static std::expected<std::unique_ptr<StatusNotifierTray>, std::string> create(GDBusConnection* bus,
                                                                                 TrayOptions options);
  ~StatusNotifierTray();
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  std::expected<void, std::string> set_tooltip(const std::string& text);
  // Replaces the menu; on failure the old one stays.
  std::expected<void, std::string> set_menu(const TrayMenu& menu);

  // Asks the watcher (a bus name) to show the item, now or once the item's name is ours; again
  // for a watcher that restarted.
  void register_with(const std::string& watcher);
  // True once the watcher took the item.
  bool registered() const { return registered_; }
  void on_registered_changed(std::function<void()> fn) { on_registered_changed_ = std::move(fn); }
  const std::string& bus_name() const { return name_; }
  const std::string& menu_path() const { return menu_path_; }

 private:
  StatusNotifierTray(GDBusConnection* bus, TrayOptions options);
  void send_registration();
  void set_registered(bool on);
  void* property(const char* name) const;  // a GVariant, floating
  void on_method(const char* method, void* parameters, void* invocation);
  static void on_item_activated(DbusmenuMenuitem* item, unsigned timestamp, StatusNotifierTray* self);

  GDBusConnection* bus_;
  TrayOptions options_;
  std::vector<SniPixmap> pixmaps_;
  std::string name_;
  std::string menu_path_;
  std::string watcher_;
  unsigned object_ = 0;
  unsigned owner_ = 0;
  bool name_owned_ = false;
  bool registered_ = false;
  GCancellable* cancel_ = nullptr;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
  std::function<void()> on_registered_changed_;
};

// The PNG scaled to each size, as SNI pixmaps; empty when it does not decode.
std::vector<SniPixmap> sni_pixmaps(std::span<const std::uint8_t> png, std::initializer_list<int> sizes);

}  // namespace tvx::shell
