// The window shell's application: build, set-up, the event loop and its exit, events to the
// pages, the state registry and the tray icons.
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <future>

#include "shell/asset_scheme.hpp"
#include "shell/bridge.hpp"
#include "shell/window.hpp"

namespace tvx::shell {

// The setters only store what they are given. build() moves the plugins, hooks and handlers out
// into the application, so one Builder serves one build.
Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
// Handlers add up, whereas a second call of setup() or invoke_handler() replaces the first.
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_handlers_.push_back(std::move(handler));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}
Builder& Builder::automation(bool on) {
  automation_ = on;
  return *this;
}

namespace {

// The automation session asks for a browsing context: it gets our one window's view.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer user) {
  auto* app = static_cast<App*>(user);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context().identity.product_name.c_str());
  const auto& v = app->context().package.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     // The driver is lent the existing view, looked up at each request; it gets
                     // null when no window is labelled "main".
                     Window* main = static_cast<App*>(self)->window("main");
                     return main ? main->view() : nullptr;
                   }),
                   user);
}

}  // namespace

std::expected<std::unique_ptr<App>, std::string> Builder::build(AppContext context) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  std::unique_ptr<App> app(new App(std::move(context)));
  // The thread that calls build() counts as the main thread from here on, so run() belongs on the
  // same one.
  app->main_thread_ = std::this_thread::get_id();
  app->plugins_ = std::move(plugins_);
  app->setup_ = std::move(setup_);
  app->window_handlers_ = std::move(window_handlers_);
  app->invoke_ = std::move(invoke_);
  app->automation_ = automation_;

  // An error fails the build, a number ends the process, and an empty optional goes on to the next
  // plugin.
  for (auto& plugin : app->plugins_) {
    if (!plugin.on_build) continue;
    auto outcome = plugin.on_build(*app);
    if (!outcome) return std::unexpected(plugin.name + ": " + outcome.error());
    if (*outcome) {
      // _Exit neither flushes stdio nor runs destructors, so buffered output is written out by
      // hand first.
      std::fflush(nullptr);
      std::_Exit(**outcome);
    }
  }

  if (app->context_.window_icon) gtk_window_set_default_icon(app->context_.window_icon.get());
  WebKitWebContext* web = make_web_context(app->context_, app->automation_);
  if (app->automation_) g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), app.get());
  for (const auto& config : app->context_.windows) {
    auto window = Window::create(*app, config, web, app->automation_);
    // Returning here destroys the application together with the windows made so far.
    if (!window) return std::unexpected(window.error());
    if (app->automation_) {
      // The driver's end of a session closes the view: the application ends with it.
      g_signal_connect((*window)->view(), "close",
                       G_CALLBACK(+[](WebKitWebView*, gpointer user) { static_cast<App*>(user)->request_exit(0); }),
                       app.get());
    }
    app->windows_.push_back(std::move(*window));
  }
  return app;
}

App::App(AppContext context) : context_(std::move(context)) {}

// Defined here because the header only declares Window, and the unique_ptrs in windows_ need the
// complete type to delete it.
App::~App() = default;

void App::start() {
  // The page starts loading first, so the web process starts while the set-up runs; no call
  // from the page is handled before the loop runs, which is after the set-up.
  for (auto& window : windows_) {
    // The result is used unchecked: this relies on each window keeping the label of the
    // configuration it was made from.
    const auto it = std::find_if(context_.windows.begin(), context_.windows.end(),
                                 [&](const WindowConfig& c) { return c.label == window->label(); });
    window->open(context_.start_url(*it));
  }
  if (setup_) {
    auto done = (*setup_)(*this);
    if (!done) {
      std::fprintf(stderr, "tunvexor: the application's set-up failed: %s\n", done.error().c_str());
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
}

void App::run() {
  start();
  gtk_main();
  // The loop ends only on an exit request. Threads of the runtime and the clock may still run:
  // the process ends here without unwinding what they use.
  std::fflush(nullptr);
  std::_Exit(exit_code_);
}

// Queued even when called on the main thread, so exit_code_ is written only there. A request made
// during the set-up waits until gtk_main() runs and then ends it; a direct gtk_main_quit() would
// find no loop to end. If two requests run, the later one's code counts.
void App::request_exit(int code) {
  post_to_main([this, code] {
    exit_code_ = code;
    gtk_main_quit();
  });
}

// The function travels through GLib's C callback in a heap box, which the destroy notify frees
// after the single run. The priority is the default one, above GLib's usual idle priority, so
// redraws do not hold it back. Calls posted one after another run in that order.
void App::post_to_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs directly on the main thread, where waiting for a queued call would block the very loop that
// has to run it. Any other caller blocks until `fn` is done, which keeps the captured references
// valid. Such a caller needs a running loop and must not hold a lock that the main thread may
// want.
void App::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  post_to_main([&] {
    fn();
    done.set_value();
  });
  finished.wait();
}

// The script is built on the caller's thread, so `payload` need not outlive the call, while
// windows_ is read on the main thread. Success means that the event was queued, not that a page
// has received it.
std::expected<void, std::string> App::emit(std::string_view event, const json::OrderedJson& payload) {
  post_to_main([this, script = event_script(event, payload)] {
    for (auto& window : windows_) {
      // Only our own pages hear the application's events.
      if (context_.is_own_origin(window->page_origin())) window->evaluate(script);
    }
  });
  return {};
}

// When the id is taken, the new tray stays in the parameter and is destroyed as the call ends.
void App::add_tray(std::string id, std::unique_ptr<Tray> tray) { trays_.try_emplace(std::move(id), std::move(tray)); }

bool App::tray_reaches_user() const {
  return std::any_of(trays_.begin(), trays_.end(), [](const auto& t) { return t.second->reaches_user(); });
}

client::TrayIcon* App::tray_by_id(std::string_view id) {
  const auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second.get();
}

Window* App::window(std::string_view label) {
  for (auto& w : windows_) {
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

client::AppWindow* App::window_by_label(std::string_view label) { return window(label); }

std::expected<void, std::string> App::open_link(const std::string& url) {
  // The shared pointer keeps the opener alive for the length of the call.
  const auto opener = registry_.get<LinkOpener>();
  if (!opener || !opener->open) return std::unexpected("no link opener is registered");
  return opener->open(url);
}

void App::handle_invoke(client::InvokeCall call) {
  // Both are copied before `call` is moved into the handler, because the refusal below still needs
  // them. A handler that returns false must not have answered, or the call would be answered
  // twice.
  auto respond = call.respond;
  const std::string name = call.name;
  if (!invoke_ || !invoke_(*this, std::move(call))) {
    respond(std::unexpected(json::OrderedJson(command_not_found(name))));
  }
}

// The handlers share one event and run in the order of registration. One that prevents the close
// does not keep the later ones from running.
void App::dispatch_window_event(Window& window, WindowEvent& event) {
  for (auto& handler : window_handlers_) handler(window, event);
}

}  // namespace tvx::shell
