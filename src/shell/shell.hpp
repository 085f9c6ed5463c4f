#pragma once
// The window shell: our own small layer on GTK 3 and WebKitGTK. A builder takes the plugins, the
// set-up hook, the window-event handlers and the dispatcher of the page's calls; the application
// it builds owns the windows, the state registry, the tray icons and the event loop.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/app_shell.hpp"
#include "client/commands/call.hpp"
#include "shell/app_context.hpp"
#include "shell/registry.hpp"
#include "shell/tray.hpp"

namespace tvx::shell {

class App;
class Window;

struct WindowEvent {
  enum class Kind { CloseRequested, Other };
  Kind kind = Kind::Other;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
// Takes one call from the page; false when the name is not one of its commands.
using InvokeHandler = std::function<bool(App&, client::InvokeCall)>;

// A plugin's part in the build, in registration order, before any window exists and before the
// set-up hook: it may end the process there with an exit code (a second instance that handed
// its arguments over), or fail the build.
struct Plugin {
  std::string name;
  std::function<std::expected<std::optional<int>, std::string>(App&)> on_build;
};

// What the link-opener plugin registers in the state registry: how the application opens a web
// address in the system's browser.
struct LinkOpener {
  std::function<std::expected<void, std::string>(std::string_view url)> open;
};

class Builder {
 public:
  Builder& plugin(Plugin p);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  // Lets WebKit's WebDriver drive the window (only where the build allows automation).
  Builder& automation(bool on);

  // Opens the display, runs the plugins and creates the configured windows (not yet showing the
  // page). A plugin's exit code ends the process here.
  std::expected<std::unique_ptr<App>, std::string> build(AppContext context);

 private:
  std::vector<Plugin> plugins_;
  std::optional<SetupHook> setup_;
  std::vector<WindowEventHandler> window_handlers_;
  InvokeHandler invoke_;
  bool automation_ = false;
};

class App : public client::AppShell {
 public:
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppContext& context() const { return context_; }
  StateRegistry& state() { return registry_; }

  // Loads the pages and runs the set-up hook (a failure ends the process); the calls from the
  // pages are handled once the main context runs. run() does this first.
  void start();
  // start(), then the event loop on this (the main) thread until an exit request; then ends the
  // process with its code.
  [[noreturn]] void run();
  // From any thread: ends the event loop and the process with `code`.
  void request_exit(int code) override;

  // Keeps a tray icon under its id until the process ends (the first of an id wins).
  void add_tray(std::string id, std::unique_ptr<Tray> tray);
  // True while a tray host shows one of the icons, so a hidden window can come back from it.
  bool tray_reaches_user() const;
  // Main thread only.
  Window* window(std::string_view label);
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // client::AppShell. `emit` may be called from any thread; the page receives the event on the
  // main thread.
  std::expected<void, std::string> emit(std::string_view event, const json::OrderedJson& payload) override;
  void run_on_main(std::function<void()> fn) override;
  client::TrayIcon* tray_by_id(std::string_view id) override;
  client::AppWindow* window_by_label(std::string_view label) override;
  // Through the registered link opener; from any thread.
  std::expected<void, std::string> open_link(const std::string& url) override;

  // Used by the windows: a call from a page, and the window events.
  void handle_invoke(client::InvokeCall call);
  void dispatch_window_event(Window& window, WindowEvent& event);
  // Runs `fn` on the main thread later (from any thread, also the main one).
  static void post_to_main(std::function<void()> fn);

 private:
  friend class Builder;
  explicit App(AppContext context);

  AppContext context_;
  StateRegistry registry_;
  std::vector<Plugin> plugins_;
  std::optional<SetupHook> setup_;
  std::vector<WindowEventHandler> window_handlers_;
  InvokeHandler invoke_;
  bool automation_ = false;
  std::thread::id main_thread_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::map<std::string, std::unique_ptr<Tray>, std::less<>> trays_;
  int exit_code_ = 0;
};

}  // namespace tvx::shell
