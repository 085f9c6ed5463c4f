// A stand-in StatusNotifierWatcher and a panel's calls to an item, for the tray tests.
#include "support/sni_host.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>

#include "support/desktop.hpp"

namespace tvx::test {
namespace {

constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

std::string take_error(GError* error) {
  std::string why = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return why;
}

}  // namespace

std::expected<std::unique_ptr<SniHost>, std::string> SniHost::start(bool watcher) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return std::unexpected("no session bus address");
  std::unique_ptr<SniHost> host(new SniHost());
  GError* error = nullptr;
  host->bus_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!host->bus_) return std::unexpected("cannot connect to the session bus: " + take_error(error));
  if (!watcher) return host;

  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection* bus, const gchar*, const gchar* path, const gchar* interface, const gchar* method,
         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
          const gchar* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          static_cast<SniHost*>(self)->items_.emplace_back(service);
          g_dbus_connection_emit_signal(bus, nullptr, path, interface, "StatusNotifierItemRegistered",
                                        g_variant_new("(s)", service), nullptr);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
         gpointer self) -> GVariant* {
        const std::string_view p = name;
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const auto& item : static_cast<SniHost*>(self)->items_) g_variant_builder_add(&list, "s", item.c_str());
        return g_variant_builder_end(&list);
      },
      nullptr,
      {}};
  host->object_ = g_dbus_connection_register_object(host->bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                    host.get(), nullptr, &error);
  if (!host->object_) return std::unexpected("cannot export the watcher: " + take_error(error));
  host->owner_ = g_bus_own_name_on_connection(
      host->bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<SniHost*>(self)->name_owned_ = true; },
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<SniHost*>(self)->name_owned_ = false; },
      host.get(), nullptr);
  if (!pump_until([&] { return host->name_owned_; }, std::chrono::seconds(5))) {
    return std::unexpected("the watcher's name was not given to us");
  }
  return host;
}

SniHost::~SniHost() {
  if (owner_) g_bus_unown_name(owner_);
  if (object_) g_dbus_connection_unregister_object(bus_, object_);
  if (bus_) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  // Let the bus's last messages (the name given up) go out before the next step of a test.
  pump_until([] { return false; }, std::chrono::milliseconds(100));
}

std::expected<std::string, std::string> SniHost::wait_for_item(std::chrono::milliseconds limit) {
  if (!pump_until([&] { return !items_.empty(); }, limit)) return std::unexpected("no item registered");
  return items_.back();
}

std::expected<GVariant*, std::string> SniHost::call(const std::string& service, const std::string& path,
                                                    const std::string& interface, const std::string& method,
                                                    GVariant* parameters) {
  struct Answer {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } answer;
  g_dbus_connection_call(
      bus_, service.c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        auto* a = static_cast<Answer*>(user);
        GError* error = nullptr;
        a->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!a->reply) a->error = take_error(error);
        a->done = true;
      },
      &answer);
  // The call's own time-out (5 s) ends it first; the callback must run before `answer` goes.
  pump_until([&] { return answer.done; }, std::chrono::seconds(30));
  if (!answer.done) std::abort();
  if (!answer.reply) return std::unexpected(method + ": " + answer.error);
  return answer.reply;
}

std::expected<GVariant*, std::string> SniHost::property(const std::string& service, const std::string& name) {
  auto reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
  if (!reply) return std::unexpected(reply.error());
  GVariant* value = nullptr;
  g_variant_get(*reply, "(v)", &value);
  g_variant_unref(*reply);
  return value;
}

std::expected<std::string, std::string> SniHost::tooltip(const std::string& service) {
  auto value = property(service, "ToolTip");
  if (!value) return std::unexpected(value.error());
  const gchar* title = nullptr;
  g_variant_get_child(*value, 2, "&s", &title);
  std::string text = title ? title : "";
  g_variant_unref(*value);
  return text;
}

std::expected<void, std::string> SniHost::activate(const std::string& service, int x, int y) {
  auto reply = call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", x, y));
  if (!reply) return std::unexpected(reply.error());
  g_variant_unref(*reply);
  return {};
}

std::expected<std::vector<SniHost::MenuEntry>, std::string> SniHost::menu(const std::string& service) {
  auto path = property(service, "Menu");
  if (!path) return std::unexpected(path.error());
  const std::string menu_path = g_variant_get_string(*path, nullptr);
  g_variant_unref(*path);
  const gchar* none[] = {nullptr};
  auto reply = call(service, menu_path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none));
  if (!reply) return std::unexpected(reply.error());
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(*reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<MenuEntry> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* type = nullptr;
    const gchar* label = nullptr;
    std::string text;
    if (g_variant_lookup(props, "type", "&s", &type) && std::string_view(type) == "separator") {
      text = "---";
    } else if (g_variant_lookup(props, "label", "&s", &label)) {
      text = label;
    }
    entries.push_back({id, text});
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(*reply);
  return entries;
}

std::expected<std::vector<std::string>, std::string> SniHost::menu_labels(const std::string& service) {
  auto entries = menu(service);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> labels;
  for (const auto& e : *entries) labels.push_back(e.label);
  return labels;
}

std::expected<void, std::string> SniHost::click_menu(const std::string& service, const std::string& label) {
  auto entries = menu(service);
  if (!entries) return std::unexpected(entries.error());
  const auto it = std::find_if(entries->begin(), entries->end(), [&](const MenuEntry& e) { return e.label == label; });
  if (it == entries->end()) return std::unexpected("no menu entry \"" + label + "\"");
  auto path = property(service, "Menu");
  if (!path) return std::unexpected(path.error());
  const std::string menu_path = g_variant_get_string(*path, nullptr);
  g_variant_unref(*path);
  auto reply = call(service, menu_path, "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", it->id, "clicked", g_variant_new_int32(0), 0u));
  if (!reply) return std::unexpected(reply.error());
  g_variant_unref(*reply);
  return {};
}

}  // namespace tvx::test
