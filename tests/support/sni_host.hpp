#pragma once
// The host side of the tray protocols for tests, over GDBus on a connection of its own: a
// stand-in StatusNotifierWatcher that records the items that register, and what a panel asks of
// an item (its properties, Activate, its dbusmenu layout and clicks). Every call is asynchronous
// and pumps this thread's main context until the answer, so the item may live in this process.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace tvx::test {

class SniHost {
 public:
  // Connects to the session bus of DBUS_SESSION_BUS_ADDRESS; with `watcher`, also owns
  // org.kde.StatusNotifierWatcher there and serves it.
  static std::expected<std::unique_ptr<SniHost>, std::string> start(bool watcher = true);
  // Gives the watcher's name up and closes the connection.
  ~SniHost();
  SniHost(const SniHost&) = delete;
  SniHost& operator=(const SniHost&) = delete;

  // True once the watcher's name is ours.
  bool owns_watcher_name() const { return name_owned_; }
  // The services that registered, as they gave them (a bus name, or a bus name with a path).
  const std::vector<std::string>& items() const { return items_; }
  // Waits until an item has registered; its bus name.
  std::expected<std::string, std::string> wait_for_item(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // A property of the item at /StatusNotifierItem of `service`; a new reference.
  std::expected<GVariant*, std::string> property(const std::string& service, const std::string& name);
  // The ToolTip's title: the text hosts show.
  std::expected<std::string, std::string> tooltip(const std::string& service);
  std::expected<void, std::string> activate(const std::string& service, int x = 10, int y = 10);
  // The labels of the item's menu in order, "---" for a separator.
  std::expected<std::vector<std::string>, std::string> menu_labels(const std::string& service);
  // Clicks the menu entry with that label, as a host does when the user picks it.
  std::expected<void, std::string> click_menu(const std::string& service, const std::string& label);

  // One method call; its reply (a new reference) or the error's text.
  std::expected<GVariant*, std::string> call(const std::string& service, const std::string& path,
                                             const std::string& interface, const std::string& method,
                                             GVariant* parameters);

 private:
  SniHost() = default;
  struct MenuEntry {
    int id;
    std::string label;
  };
  std::expected<std::vector<MenuEntry>, std::string> menu(const std::string& service);

  GDBusConnection* bus_ = nullptr;
  unsigned owner_ = 0;
  unsigned object_ = 0;
  bool name_owned_ = false;
  std::vector<std::string> items_;
};

}  // namespace tvx::test
