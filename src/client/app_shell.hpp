#pragma once
// What the application's operations need of the window shell, as a narrow interface of ours: the
// shell implements it over its window, web view and tray; tests use a recording fake.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "client/vpn.hpp"

namespace asio {
class thread_pool;
}

namespace tvx::client {

struct AppState;
struct PrivacyServices;

// Events to the page and to the application's own listeners.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual std::expected<void, std::string> emit(std::string_view event, const json::OrderedJson& payload) = 0;
};

// One entry of the tray menu: an item with its id and text, or a separator.
struct TrayMenuItem {
  std::string id;
  std::string text;
  bool separator = false;

  static TrayMenuItem item(std::string id, std::string text) { return {std::move(id), std::move(text), false}; }
  static TrayMenuItem separator_line() { return {{}, {}, true}; }
  bool operator==(const TrayMenuItem&) const = default;
};

// The entries in their order; items are enabled, without shortcuts, their texts shown literally.
using TrayMenu = std::vector<TrayMenuItem>;

enum class TrayButton : std::uint8_t { left, middle, right, other };
enum class TrayButtonState : std::uint8_t { down, up };

// A mouse event on the tray icon. A double click comes as two clicks (down, up) and a double_click.
struct TrayEvent {
  enum class Kind : std::uint8_t { click, double_click } kind = Kind::click;
  TrayButton button = TrayButton::left;
  TrayButtonState state = TrayButtonState::down;
  double x = 0, y = 0;  // screen position of the pointer
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::expected<void, std::string> set_tooltip(const std::string& text) = 0;
  // Replaces the whole menu; on failure the old one stays.
  virtual std::expected<void, std::string> set_menu(const TrayMenu& menu) = 0;
};

class AppWindow {
 public:
  virtual ~AppWindow() = default;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
};

class AppShell : public EventSink {
 public:
  // Runs `fn` on the window's main thread and waits for it; inline when already there.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Only on the main thread (inside run_on_main); the pointer lives until the function returns.
  // None when no icon has that id / no window has that label.
  virtual TrayIcon* tray_by_id(std::string_view id) = 0;
  virtual AppWindow* window_by_label(std::string_view label) = 0;
  // Hands a web address to the system's default browser; from any thread. Only http and https
  // addresses are opened: anything else fails with a text of the opener's own.
  virtual std::expected<void, std::string> open_link(const std::string& url) = 0;
  // Asks the event loop to end and the process to exit with `code`; callable from any thread.
  // When the loop cannot take the request, the shell cleans up and exits at once.
  virtual void request_exit(int code) = 0;
};

// The application handle the operations take: the shell, the shared state as registered with it,
// the two blocking lanes (lanes.hpp) and how the VPN steps reach the service.
struct AppHandle {
  AppShell* shell = nullptr;
  std::shared_ptr<AppState> state;  // none until the set-up hook registered it
  asio::thread_pool* outside = nullptr;  // HTTP calls and the update request
  asio::thread_pool* service = nullptr;  // the exchanges with the service and their Remote Access steps
  VpnSteps vpn;
  const PrivacyServices* privacy = nullptr;  // none: the built-in outside services
  std::vector<std::string> args;  // the process's arguments, the program path first
  std::function<std::uint64_t()> clock;  // unix seconds; empty: unix_now
};

// "Now" for the application's commands: the handle's clock, else the system's.
inline std::uint64_t app_now(const AppHandle& app) { return app.clock ? app.clock() : unix_now(); }

// A lane of the handle; its absence is a broken invariant that ends the process.
inline asio::thread_pool& lane(asio::thread_pool* pool) {
  if (!pool) {
    std::fputs("tunvexor: a blocking lane is not set\n", stderr);
    std::abort();
  }
  return *pool;
}

// The registered state; its absence is a broken invariant that ends the process.
inline AppState& registered_state(const AppHandle& app) {
  if (!app.state) {
    std::fputs("tunvexor: the application state is not registered\n", stderr);
    std::abort();
  }
  return *app.state;
}

}  // namespace tvx::client
