// The StatusNotifierItem: GDBus serves the item's properties, methods and signals; libdbusmenu
// serves the menu's layout and its events.
#include "shell/tray_sni.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>

#include <atomic>

#include "shell/icon.hpp"

namespace tvx::shell {
namespace {

// Presents one tray icon over D-Bus to the watcher that register_with() names. create() checks the
// options, scales the image, exports the item object and its menu, and last asks for a bus name,
// which is granted later on the main loop. Registration needs both that name and a watcher, in
// either order, and send_registration() is where the two meet. From then on a host reads state
// through property() and reports clicks through on_method(), while menu choices come through the
// dbusmenu server to on_item_activated(). These callbacks carry a bare pointer to the object, so
// the destructor has to detach their sources first.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// build_menu() stores each entry's id on its menu item under this key, and on_item_activated()
// reads it back.
constexpr const char* kItemIdKey = "tvx-item-id";

// This text has to stay in step with property() and on_method(). GDBus refuses members and
// argument types that are not declared here before any handler runs, so on_method() can unpack
// "(ii)" without checking the types itself.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed once and kept for the life of the process, because the returned interface points into the
// node. A failed parse is kept too: each later call returns null and create() reports it.
GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node ? g_dbus_node_info_lookup_interface(node, kItemInterface) : nullptr;
}

// The result is a floating reference, which whoever puts it in a reply or a larger variant takes
// over. An empty vector still gives a valid, typed, empty array, because the builder is told the
// type up front.
GVariant* pixmaps_variant(const std::vector<SniPixmap>& pixmaps) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  for (const SniPixmap& p : pixmaps) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    // The "@ay" takes the prebuilt byte array as it is and consumes its floating reference, so
    // there is nothing to release here.
    g_variant_builder_add(&list, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&list);
}

// A bus name of our own for each item, as the protocol's convention has it; the connection's
// unique name keeps it apart from every other process's.
std::string item_bus_name(GDBusConnection* bus) {
  // Counts up for each item in this process, so an old and a new tray never share a name even if
  // they overlap.
  static std::atomic<int> counter{0};
  std::string unique = g_dbus_connection_get_unique_name(bus) ? g_dbus_connection_get_unique_name(bus) : "";
  std::string tail;
  // A unique name such as ":1.42" becomes "1_42": the colon is not allowed inside a well-known
  // name, and a dot would start a new name element. The first item then gets
  // "org.kde.StatusNotifierItem-1_42-1".
  for (char c : unique) {
    if (c == ':') continue;
    tail += c == '.' ? '_' : c;
  }
  return "org.kde.StatusNotifierItem-" + tail + "-" + std::to_string(++counter);
}

// Builds a flat menu under a new root and hands the caller the one reference to it. `self` reaches
// the activation handler as a bare pointer, so drop_menu() must be called with the same `self`
// before that object goes away.
DbusmenuMenuitem* build_menu(const TrayMenu& menu, GCallback on_activated, gpointer self) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const TrayMenuItem& entry : menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.separator) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
      // The item owns this copy of the id and frees it with itself, so it does not depend on the
      // caller's TrayMenu living on.
      g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, on_activated, self);
    }
    dbusmenu_menuitem_child_append(root, item);
    // The root took its own reference when the item was appended; this gives up the one from
    // creation.
    g_object_unref(item);
  }
  return root;
}

// The handlers are disconnected first because releasing the root need not free it: the menu server
// holds a reference as well, and an item that outlives this call must not call into `self`.
// Separators have no handler, and disconnecting them does nothing.
void drop_menu(DbusmenuMenuitem* root, gpointer self) {
  if (!root) return;
  GList* children = dbusmenu_menuitem_get_children(root);
  for (GList* c = children; c; c = c->next) g_signal_handlers_disconnect_by_data(c->data, self);
  g_object_unref(root);
}

}  // namespace

// The result follows the order of `sizes` but can be shorter, since a size that fails to scale is
// left out. Each image comes out square, whatever the proportions of the source.
std::vector<SniPixmap> sni_pixmaps(std::span<const std::uint8_t> png, std::initializer_list<int> sizes) {
  std::vector<SniPixmap> out;
  GdkPixbuf* source = pixbuf_from_png(png);
  if (!source) return out;
  for (int size : sizes) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
    if (!scaled) continue;
    // Both branches yield a reference of our own, either a second one to the same pixbuf or a new
    // copy with an opaque alpha channel. That is why `rgba` and `scaled` are both released below.
    // The loop relies on the four bytes per pixel this guarantees.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(scaled) ? g_object_ref(scaled) : gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
    SniPixmap p{size, size, {}};
    p.argb.reserve(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
    // Rows can be padded, so each row's start is computed from the stride and not from size * 4.
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    for (int y = 0; y < size; ++y) {
      const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = 0; x < size; ++x) {
        const guchar* px = row + x * 4;
        // GdkPixbuf stores R, G, B, A and the protocol wants A, R, G, B: a pixel 10, 20, 30, 255
        // is written as 255, 10, 20, 30. Written byte by byte, the order is the same on any
        // machine. A 16 pixel image takes 16 * 16 * 4 = 1024 bytes.
        p.argb.insert(p.argb.end(), {px[3], px[0], px[1], px[2]});
      }
    }
    out.push_back(std::move(p));
    g_object_unref(rgba);
    g_object_unref(scaled);
  }
  g_object_unref(source);
  return out;
}

// Takes its own reference to the bus, so the caller may drop its one at any time after create().
StatusNotifierTray::StatusNotifierTray(GDBusConnection* bus, TrayOptions options)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), options_(std::move(options)), cancel_(g_cancellable_new()) {}

std::expected<std::unique_ptr<StatusNotifierTray>, std::string> StatusNotifierTray::create(GDBusConnection* bus,
                                                                                          TrayOptions options) {
  if (!bus) return std::unexpected("no session bus");
  if (auto ok = check_tray_menu(options.menu); !ok) return std::unexpected(ok.error());
  if (auto ok = check_tray_text(options.tooltip, "the tray tooltip"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_tray_text(options.title, "the tray title"); !ok) return std::unexpected(ok.error());
  GDBusInterfaceInfo* info = item_interface();
  if (!info) return std::unexpected("the StatusNotifierItem interface does not parse");

  // Owned from here on, so that each early return below runs the destructor, which copes with a
  // tray that is only partly set up.
  std::unique_ptr<StatusNotifierTray> tray(new StatusNotifierTray(bus, std::move(options)));
  if (!tray->options_.icon_png.empty()) {
    // The sizes panels draw at, so a host need not scale the large image itself.
    tray->pixmaps_ = sni_pixmaps(tray->options_.icon_png, {16, 22, 24, 32, 48, 64});
    if (tray->pixmaps_.empty()) return std::unexpected("the tray icon image does not decode");
  }
  tray->name_ = item_bus_name(bus);

  // Static because GDBus does not copy the table. The setter is null, as all the declared
  // properties are read-only.
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<StatusNotifierTray*>(self)->on_method(method, parameters, invocation);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
         gpointer self) -> GVariant* {
        auto* value = static_cast<GVariant*>(static_cast<StatusNotifierTray*>(self)->property(name));
        // GDBus expects an error to be set whenever the getter returns null.
        if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return value;
      },
      nullptr,
      {}};
  GError* error = nullptr;
  // The object is exported before the name is requested: once the name appears, a host may read
  // the properties straight away.
  tray->object_ = g_dbus_connection_register_object(bus, kItemPath, info, &vtable, tray.get(), nullptr, &error);
  if (!tray->object_) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("cannot export the tray item: " + why);
  }

  // Reuses the counter at the end of the bus name, so a name ending in "-3" gives "/MenuBar/3" and
  // two items in one process do not collide on the same path.
  tray->menu_path_ = "/MenuBar/" + tray->name_.substr(tray->name_.rfind('-') + 1);
  tray->menu_server_ = dbusmenu_server_new(tray->menu_path_.c_str());
  tray->menu_root_ = build_menu(tray->options_.menu, G_CALLBACK(&StatusNotifierTray::on_item_activated), tray.get());
  dbusmenu_server_set_root(tray->menu_server_, tray->menu_root_);

  // Returns at once; the two callbacks come later from the main loop. A watcher given to
  // register_with() in the meantime is remembered and used when the name is acquired. Losing the
  // name clears the registration, since the watcher knows the item by that name.
  tray->owner_ = g_bus_own_name_on_connection(
      bus, tray->name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) {
        auto* t = static_cast<StatusNotifierTray*>(self);
        t->name_owned_ = true;
        t->send_registration();
      },
      [](GDBusConnection*, const gchar*, gpointer self) {
        auto* t = static_cast<StatusNotifierTray*>(self);
        t->name_owned_ = false;
        t->set_registered(false);
      },
      tray.get(), nullptr);
  return tray;
}

StatusNotifierTray::~StatusNotifierTray() {
  // A registration call may still be in flight. Its callback runs after this destructor, sees the
  // cancellation and returns without touching the object.
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  // Zero ids and null pointers mean that create() stopped before that step.
  if (owner_) g_bus_unown_name(owner_);
  if (object_) g_dbus_connection_unregister_object(bus_, object_);
  drop_menu(menu_root_, this);
  if (menu_server_) g_object_unref(menu_server_);
  g_object_unref(bus_);
}

// The flag is cleared even when the same watcher is named again, as a restarted one has forgotten
// the item. For an icon that was registered, listeners therefore hear of a change to false, and of
// another to true once the watcher accepts.
void StatusNotifierTray::register_with(const std::string& watcher) {
  watcher_ = watcher;
  set_registered(false);
  send_registration();
}

void StatusNotifierTray::send_registration() {
  // Called from both register_with() and the name callback; whichever comes second finds both
  // conditions met and sends the call.
  if (!name_owned_ || watcher_.empty()) return;
  // The timeout is in milliseconds. A watcher that does not answer within 10 seconds is handled
  // like one that refused, and nothing here tries again until register_with() is called or the
  // name is acquired anew.
  g_dbus_connection_call(
      bus_, watcher_.c_str(), kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
      g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, cancel_,
      [](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        // Cancelled: the tray is gone, `self` with it.
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;
        }
        auto* t = static_cast<StatusNotifierTray*>(self);
        if (error) {
          g_printerr("tunvexor: the tray's watcher refused the icon: %s\n", error->message);
          g_error_free(error);
          t->set_registered(false);
          return;
        }
        t->set_registered(true);
      },
      this);
}

// Tells the listener about real changes only, so repeated calls with the same value are silent.
// The flag is set first, so a listener that asks registered() sees the new state.
void StatusNotifierTray::set_registered(bool on) {
  if (registered_ == on) return;
  registered_ = on;
  if (on_registered_changed_) on_registered_changed_();
}

std::expected<void, std::string> StatusNotifierTray::set_tooltip(const std::string& text) {
  if (auto ok = check_tray_text(text, "the tray tooltip"); !ok) return ok;
  options_.tooltip = text;
  // The signal carries no text. It prompts hosts to read the ToolTip property again, so the new
  // text has to be stored before it is sent.
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr, nullptr);
  return {};
}

std::expected<void, std::string> StatusNotifierTray::set_menu(const TrayMenu& menu) {
  if (auto ok = check_tray_menu(menu); !ok) return ok;
  // The new tree is complete and handed to the server before the old one is dropped, so the server
  // has a root to serve throughout.
  DbusmenuMenuitem* root = build_menu(menu, G_CALLBACK(&StatusNotifierTray::on_item_activated), this);
  // The server takes its own reference and tells the host the layout changed.
  dbusmenu_server_set_root(menu_server_, root);
  drop_menu(menu_root_, this);
  menu_root_ = root;
  options_.menu = menu;
  return {};
}

// Returns a new floating GVariant on each call, or null for an unknown name, which the getter in
// create() turns into a D-Bus error. A property added to the introspection text needs a branch
// here.
void* StatusNotifierTray::property(const char* name) const {
  const std::string_view p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string("tunvexor");
  if (p == "Title") return g_variant_new_string(options_.title.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconPixmap") return pixmaps_variant(pixmaps_);
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmaps_variant({});
  // The image goes as pixmaps only: a name would need the icon installed in the host's theme.
  if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
      p == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (p == "ToolTip") {
    // Hosts show the title as the tooltip's text and the description under it.
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant({}), options_.tooltip.c_str(), "");
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);  // a left click activates
  if (p == "Menu") return g_variant_new_object_path(menu_path_.c_str());
  return nullptr;
}

void StatusNotifierTray::on_method(const char* name, void* raw_parameters, void* raw_invocation) {
  auto* parameters = static_cast<GVariant*>(raw_parameters);
  auto* invocation = static_cast<GDBusMethodInvocation*>(raw_invocation);
  const std::string_view method = name;
  // The host reports a whole click; the application acts on its release, as with a pointer.
  auto click = [&](TrayButton button) {
    // Only for methods that take two integers; Scroll has a different signature and must not come
    // through here.
    gint32 x = 0, y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    // One Activate call thus reaches on_event twice, left down and then left up, both at the same
    // position.
    for (TrayButtonState state : {TrayButtonState::down, TrayButtonState::up}) {
      TrayEvent event{.kind = TrayEvent::Kind::click, .button = button, .state = state, .x = static_cast<double>(x), .y = static_cast<double>(y)};
      if (options_.on_event) options_.on_event(event);
    }
  };
  if (method == "Activate") {
    click(TrayButton::left);
  } else if (method == "SecondaryActivate") {
    click(TrayButton::middle);
  } else if (method == "ContextMenu") {
    // Hosts open the exported menu themselves; one that asks us instead sees the right button's
    // click, which opens nothing in the application.
    click(TrayButton::right);
  } else if (method != "Scroll") {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", name);
    return;
  }
  // An invocation must be answered exactly once, and answering consumes it; the unknown-method
  // branch has already done so and returns early.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void StatusNotifierTray::on_item_activated(DbusmenuMenuitem* item, unsigned, StatusNotifierTray* self) {
  // The pointer belongs to the item, so a receiver that wants to keep the id has to copy it.
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id && self->options_.on_menu_item) self->options_.on_menu_item(id);
}

}  // namespace tvx::shell
