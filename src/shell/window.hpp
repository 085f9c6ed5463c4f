#pragma once
// One window of the shell: a GTK window holding a WebKit view of our own pages, with the window
// operations granted to the page and the close request handed to the window-event handlers.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "client/app_shell.hpp"
#include "shell/app_context.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace tvx::shell {

class App;

class Window : public client::AppWindow {
 public:
  // Builds the window and its view (hidden, nothing loaded yet). Main thread only.
  static std::expected<std::unique_ptr<Window>, std::string> create(App& app, const WindowConfig& config,
                                                                   WebKitWebContext* web_context, bool automation);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return config_.label; }
  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }

  // Shows the window and loads its start page.
  void open(const std::string& url);
  // The origin of the page the view shows now.
  std::string page_origin() const;
  void evaluate(const std::string& script);

  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> minimize();
  // Hides the window where a tray host shows the icon that brings it back; else minimizes it.
  std::expected<void, std::string> hide();
  std::expected<void, std::string> start_dragging();
  // A close request as from the system: the handlers decide; unprevented, the window is hidden
  // as hide() does (the application has no window it could lose).
  void request_close();

 private:
  Window(App& app, WindowConfig config) : app_(app), config_(std::move(config)) {}
  void on_script_message(void* value, void* reply);

  App& app_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string token_;
};

}  // namespace tvx::shell
