// The application role: the shell built from the program's pieces, and the set-up hook.
#include "shell/application.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/async.hpp"
#include "base/http.hpp"
#include "client/api.hpp"
#include "client/commands/dispatcher.hpp"
#include "client/state.hpp"
#include "client/vpn_status.hpp"
#include "shell/context_thread.hpp"
#include "shell/window.hpp"

namespace tvx::shell {

namespace {

// The runtime the page's task commands run on and the pool of their blocking steps; they live
// until the process ends (the event loop's end does not unwind them).
struct Runtimes {
  async::Runtime runtime;
  asio::thread_pool blocking{4};
};

Runtimes& runtimes() {
  static auto* r = new Runtimes();
  return *r;
}

client::AppHandle handle_of(App& app) {
  return client::AppHandle{&app, app.state().get<client::AppState>(), &runtimes().blocking, {}};
}

}  // namespace

std::expected<void, std::string> setup_app(App& app) {
  auto http = http::Client::create(client::backend_client_options());
  if (!http) {
    std::fputs("HTTP client\n", stderr);
    std::abort();
  }
  app.state().manage(client::load_app_state(*http, client::default_startup_files()));
  return {};
}

void on_window_event(Window& window, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::CloseRequested) return;
  event.prevent_close();
  (void)window.hide();
}

void on_second_instance(App& app, std::span<const std::string>, const std::string&) {
  client::focus_main_window(handle_of(app));
}

void run_application(std::span<const char* const> args) {
  bool automation = false;
#ifdef TUNVEXOR_AUTOMATION
  automation = std::any_of(args.begin(), args.end(), [](const char* a) { return a && std::string_view(a) == "--automation"; });
#else
  (void)args;
#endif

  Builder builder;
  builder.setup(setup_app)
      .on_window_event(on_window_event)
      .invoke_handler([](App& app, client::InvokeCall call) {
        return client::invoke_handler(handle_of(app), runtimes().runtime.executor(), std::move(call));
      })
      .automation(automation);

  auto context = build_context_on_thread(builtin_assets());
  if (!context) {
    std::fprintf(stderr, "tunvexor: the generated application context failed during its creation: %s\n",
                 context.error().c_str());
    std::exit(101);
  }
  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "error while running Tunvexor: %s\n", app.error().c_str());
    std::exit(1);
  }
  (*app)->run();
}

}  // namespace tvx::shell
