// The tray icon on whichever protocol the desktop has, moving when a watcher comes or goes.
#include "shell/tray.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <set>

#include "shell/tray_sni.hpp"
#include "shell/tray_xembed.hpp"

namespace tvx::shell {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// XEmbed is an X11 protocol: on a Wayland display a GtkStatusIcon has nothing to embed into, and
// GTK's attempt ends the connection with a protocol error.
bool display_is_x11() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
#else
  return false;
#endif
}

}  // namespace

std::expected<void, std::string> check_tray_text(std::string_view text, std::string_view what) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ||
      text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(what) + " is not UTF-8 text");
  }
  return {};
}

std::expected<void, std::string> check_tray_menu(const TrayMenu& menu) {
  std::set<std::string_view> ids;
  for (const TrayMenuItem& entry : menu) {
    if (entry.separator) continue;
    if (entry.id.empty()) return std::unexpected("a tray menu item has no id");
    if (!ids.insert(entry.id).second) return std::unexpected("the tray menu has the item id \"" + entry.id + "\" twice");
    if (auto ok = check_tray_text(entry.text, "a tray menu text"); !ok) return ok;
    if (auto ok = check_tray_text(entry.id, "a tray menu item id"); !ok) return ok;
  }
  return {};
}

GDBusConnection* session_bus() {
  // GLib would autolaunch a bus of its own for an X display without one: only a bus the session
  // names (its address, or the per-user socket) is used.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  const bool named = (address && *address) ||
                     (runtime && *runtime && std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec));
  if (!named) return nullptr;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_printerr("tunvexor: no session bus for the tray: %s\n", error ? error->message : "unknown error");
    g_clear_error(&error);
    return nullptr;
  }
  // GLib would end the process when the bus goes; the tray only loses its watcher then.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(TrayOptions options) {
  if (auto ok = check_tray_menu(options.menu); !ok) return std::unexpected(ok.error());
  if (auto ok = check_tray_text(options.tooltip, "the tray tooltip"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_tray_text(options.title, "the tray title"); !ok) return std::unexpected(ok.error());
  // The image is checked now, not when a host first answers.
  if (!options.icon_png.empty() && sni_pixmaps(options.icon_png, {16}).empty()) {
    return std::unexpected("the tray icon image does not decode");
  }
  std::unique_ptr<Tray> tray(new Tray(std::move(options)));
  tray->bus_ = session_bus();
  if (!tray->bus_) {
    tray->use_xembed();
    if (!tray->xembed_ && display_is_x11()) return std::unexpected("the tray icon cannot be made");
    return tray;
  }
  // The first answer (there is a watcher, or there is none) comes from the main loop; until then
  // the icon is offered nowhere, so a desktop with both hosts never shows it twice.
  tray->watch_ = g_bus_watch_name_on_connection(
      tray->bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<Tray*>(self)->use_status_notifier(kWatcherName);
      },
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<Tray*>(self)->use_xembed(); }, tray.get(),
      nullptr);
  return tray;
}

Tray::Tray(TrayOptions options) : options_(std::move(options)) {}

Tray::~Tray() {
  if (watch_) g_bus_unwatch_name(watch_);
  sni_.reset();
  xembed_.reset();
  if (bus_) g_object_unref(bus_);
}

void Tray::use_status_notifier(const std::string& watcher) {
  if (!sni_) {
    auto sni = StatusNotifierTray::create(bus_, options_);
    if (!sni) {
      g_printerr("tunvexor: the tray icon cannot go to the StatusNotifier host: %s\n", sni.error().c_str());
      if (!xembed_) use_xembed();
      return;
    }
    sni_ = std::move(*sni);
    sni_->on_registered_changed([this] { changed(); });
  }
  xembed_.reset();
  sni_->register_with(watcher);
  changed();
}

void Tray::use_xembed() {
  sni_.reset();
  if (!xembed_ && display_is_x11()) {
    auto icon = StatusTray::create(options_);
    if (!icon) {
      g_printerr("tunvexor: the XEmbed tray icon cannot be made: %s\n", icon.error().c_str());
    } else {
      xembed_ = std::move(*icon);
      xembed_->on_embedded_changed([this] { changed(); });
    }
  }
  changed();
}

void Tray::changed() const {
  if (on_change_) on_change_();
}

std::expected<void, std::string> Tray::set_tooltip(const std::string& text) {
  if (auto ok = check_tray_text(text, "the tray tooltip"); !ok) return ok;
  if (sni_) (void)sni_->set_tooltip(text);
  if (xembed_) (void)xembed_->set_tooltip(text);
  options_.tooltip = text;
  return {};
}

std::expected<void, std::string> Tray::set_menu(const TrayMenu& menu) {
  if (auto ok = check_tray_menu(menu); !ok) return ok;
  if (sni_) (void)sni_->set_menu(menu);
  if (xembed_) (void)xembed_->set_menu(menu);
  options_.menu = menu;
  return {};
}

Tray::Protocol Tray::protocol() const {
  if (sni_) return Protocol::status_notifier;
  if (xembed_) return Protocol::xembed;
  return Protocol::none;
}

bool Tray::reaches_user() const { return (sni_ && sni_->registered()) || (xembed_ && xembed_->is_embedded()); }

}  // namespace tvx::shell
