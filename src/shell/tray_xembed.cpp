// The XEmbed tray icon on GtkStatusIcon. GTK 3 marks it deprecated, yet it is the one GTK tray with a
// tooltip and the icon's own button events, which the tray's click handling needs; the
// deprecation warnings are silenced here only.
#include "shell/tray_xembed.hpp"

#include <gtk/gtk.h>

#include "shell/icon.hpp"

// Shows the tray icon through GtkStatusIcon, with a GTK menu that this process draws itself.
// create() checks the options, makes the icon and its menu, and connects the signals; after that,
// control arrives from GTK on the main loop. Presses and releases go through on_button(), which
// reports them to the application and may then open the menu, and a chosen item comes back through
// on_item_activate(). The setters change the live widgets, and the signal handlers hold a bare
// pointer to the object, so the destructor disconnects them before letting the icon go.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace tvx::shell {
namespace {

constexpr const char* kItemIdKey = "tvx-item-id";

// X numbers the buttons 1 to 3 as left, middle and right; a higher one, such as a side button, is
// reported as `other`.
TrayButton button_of(guint button) {
  switch (button) {
    case 1: return TrayButton::left;
    case 2: return TrayButton::middle;
    case 3: return TrayButton::right;
    default: return TrayButton::other;
  }
}

GtkWidget* build_menu(const TrayMenu& menu, GCallback on_activate, gpointer self) {
  GtkWidget* shell = gtk_menu_new();
  // A new menu has a floating reference. Sinking it makes the caller the owner, and drop_menu() is
  // what gives that reference up.
  g_object_ref_sink(shell);
  for (const TrayMenuItem& entry : menu) {
    GtkWidget* widget;
    if (entry.separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      // Not the mnemonic form: an underscore in a text is shown as it is.
      widget = gtk_menu_item_new_with_label(entry.text.c_str());
      g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(widget, "activate", on_activate, self);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
    gtk_widget_show(widget);
  }
  return shell;
}

void drop_menu(GtkWidget* menu) {
  if (!menu) return;
  // Destroying takes the menu off the screen and destroys its items, along with their handlers and
  // ids. Our reference keeps the memory valid until the unref.
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

}  // namespace

StatusTray::StatusTray(TrayOptions options) : options_(std::move(options)) {}

std::expected<std::unique_ptr<StatusTray>, std::string> StatusTray::create(TrayOptions options) {
  if (auto ok = check_tray_menu(options.menu); !ok) return std::unexpected(ok.error());
  if (auto ok = check_tray_text(options.tooltip, "the tray tooltip"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_tray_text(options.title, "the tray title"); !ok) return std::unexpected(ok.error());

  std::unique_ptr<StatusTray> tray(new StatusTray(std::move(options)));
  // Stored in the tray at once, so that if the image fails to decode below, the destructor
  // releases the icon.
  tray->icon_ = gtk_status_icon_new();
  if (!tray->options_.icon_png.empty()) {
    if (auto ok = tray->set_icon(tray->options_.icon_png); !ok) return std::unexpected(ok.error());
  }
  gtk_status_icon_set_name(tray->icon_, "tunvexor");
  gtk_status_icon_set_title(tray->icon_, tray->options_.title.c_str());
  gtk_status_icon_set_tooltip_text(tray->icon_, tray->options_.tooltip.c_str());
  tray->menu_ = build_menu(tray->options_.menu, G_CALLBACK(&StatusTray::on_item_activate), tray.get());
  g_signal_connect(tray->icon_, "button-press-event", G_CALLBACK(&StatusTray::on_button), tray.get());
  g_signal_connect(tray->icon_, "button-release-event", G_CALLBACK(&StatusTray::on_button), tray.get());
  // Only passes on that the state changed; the listener asks is_embedded() for the new value.
  g_signal_connect(tray->icon_, "notify::embedded", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                     auto* icon = static_cast<StatusTray*>(self);
                     if (icon->on_embedded_changed_) icon->on_embedded_changed_();
                   }),
                   tray.get());
  gtk_status_icon_set_visible(tray->icon_, TRUE);
  return tray;
}

StatusTray::~StatusTray() {
  drop_menu(menu_);
  if (icon_) {
    // Disconnected before the icon is hidden, because hiding can end the embedding, and that
    // notification would call the listener in the middle of destruction.
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
  }
}

std::expected<void, std::string> StatusTray::set_tooltip(const std::string& text) {
  if (auto ok = check_tray_text(text, "the tray tooltip"); !ok) return ok;
  options_.tooltip = text;
  gtk_status_icon_set_tooltip_text(icon_, text.c_str());
  return {};
}

std::expected<void, std::string> StatusTray::set_menu(const TrayMenu& menu) {
  if (auto ok = check_tray_menu(menu); !ok) return ok;
  // The check above is the only step that can fail, so the old menu is dropped only once its
  // replacement is certain. If it is open at that moment, it closes.
  drop_menu(menu_);
  options_.menu = menu;
  menu_ = build_menu(options_.menu, G_CALLBACK(&StatusTray::on_item_activate), this);
  return {};
}

// Decodes before touching the icon, so on failure the previous image stays. The status icon keeps
// its own reference to the pixbuf, which is why ours can be released here.
std::expected<void, std::string> StatusTray::set_icon(std::span<const std::uint8_t> png) {
  GdkPixbuf* pixbuf = pixbuf_from_png(png);
  if (!pixbuf) return std::unexpected("the tray icon image does not decode");
  gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
  g_object_unref(pixbuf);
  return {};
}

bool StatusTray::is_embedded() const { return gtk_status_icon_is_embedded(icon_); }

std::optional<StatusTray::Area> StatusTray::area() const {
  GdkRectangle rect{};
  // GTK may be unable to tell the geometry even for an embedded icon, so callers must expect no
  // area in that case too.
  if (!is_embedded() || !gtk_status_icon_get_geometry(icon_, nullptr, &rect, nullptr)) return std::nullopt;
  return Area{rect.x, rect.y, rect.width, rect.height};
}

// Serves both the press and the release signal. GDK reports a double click in addition to the
// ordinary presses, so the application sees down, up, down, double_click, up.
int StatusTray::on_button(GtkStatusIcon*, void* raw, StatusTray* self) {
  const auto* event = static_cast<const GdkEventButton*>(raw);
  TrayEvent tray_event;
  tray_event.button = button_of(event->button);
  tray_event.x = event->x_root;
  tray_event.y = event->y_root;
  // Only the double click sets `kind`; a press or release keeps the default of TrayEvent, which
  // the menu test below compares with `click`.
  switch (event->type) {
    case GDK_BUTTON_PRESS: tray_event.state = TrayButtonState::down; break;
    case GDK_BUTTON_RELEASE: tray_event.state = TrayButtonState::up; break;
    case GDK_2BUTTON_PRESS: tray_event.kind = TrayEvent::Kind::double_click; break;
    default: return FALSE;  // the triple click is not reported
  }
  // The menu opens on the press, as GTK menus do: a drag to an item and a release there picks it.
  const bool opens_menu = tray_event.kind == TrayEvent::Kind::click && tray_event.state == TrayButtonState::down &&
                          (tray_event.button == TrayButton::right ||
                           (tray_event.button == TrayButton::left && self->options_.menu_on_left_click));
  // The application hears of the press before the menu opens. A set_menu() made in this callback
  // already shows in the popup, while a change of menu_on_left_click counts from the next press,
  // as `opens_menu` is already decided.
  if (self->options_.on_event) self->options_.on_event(tray_event);
  if (opens_menu) self->popup_menu(event->button, event->time);
  return TRUE;
}

void StatusTray::popup_menu(unsigned button, std::uint32_t time) {
  // With no entries there would be only an empty popup, so the press is reported and nothing
  // opens.
  if (!menu_ || options_.menu.empty()) return;
  // GTK needs the button and the time of the original event to grab the pointer and to recognise
  // the matching release.
  gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon_, button, time);
}

void StatusTray::on_item_activate(GtkWidget* item, StatusTray* self) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  // Separators carry no id and are not connected. The text belongs to the menu item, so a receiver
  // that keeps it must copy it.
  if (id && self->options_.on_menu_item) self->options_.on_menu_item(id);
}

}  // namespace tvx::shell

G_GNUC_END_IGNORE_DEPRECATIONS
