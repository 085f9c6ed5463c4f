#pragma once
// The tray icon of the XEmbed system-tray protocol: a GtkStatusIcon with a tooltip, a menu of
// (id, text) items, the mouse events of the icon and the compiled-in image. Main thread only.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "shell/tray.hpp"

typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _GtkWidget GtkWidget;

namespace tvx::shell {

class StatusTray final : public client::TrayIcon {
 public:
  // Needs GTK initialised on this thread. Fails on a menu with an empty or repeated item id, a
  // text that is not UTF-8 or an image that does not decode.
  static std::expected<std::unique_ptr<StatusTray>, std::string> create(TrayOptions options);
  ~StatusTray() override;
  StatusTray(const StatusTray&) = delete;
  StatusTray& operator=(const StatusTray&) = delete;

  const std::string& id() const { return options_.id; }

  std::expected<void, std::string> set_tooltip(const std::string& text) override;
  // Replaces the menu; on failure the old one stays.
  std::expected<void, std::string> set_menu(const TrayMenu& menu) override;
  std::expected<void, std::string> set_icon(std::span<const std::uint8_t> png);
  void set_menu_on_left_click(bool on) { options_.menu_on_left_click = on; }

  // True once a tray host shows the icon.
  bool is_embedded() const;
  // Called on the main loop whenever is_embedded() changes.
  void on_embedded_changed(std::function<void()> fn) { on_embedded_changed_ = std::move(fn); }
  // Where the host shows it, in screen pixels; none while it is not embedded.
  struct Area {
    int x, y, width, height;
  };
  std::optional<Area> area() const;
  // The menu widget, shown while it is open (for tests and accessibility checks).
  GtkWidget* menu_widget() const { return menu_; }

 private:
  explicit StatusTray(TrayOptions options);
  static int on_button(GtkStatusIcon*, void* event, StatusTray* self);  // a gboolean
  static void on_item_activate(GtkWidget* item, StatusTray* self);
  void popup_menu(unsigned button, std::uint32_t time);

  TrayOptions options_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::function<void()> on_embedded_changed_;
};

}  // namespace tvx::shell
