// The application role: the shell built from the program's pieces, and the set-up hook.
#include "shell/application.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/http.hpp"
#include "client/api.hpp"
#include "client/commands/dispatcher.hpp"
#include "client/commands/scenario_clock.hpp"
#include "client/commands/tray_menu.hpp"
#include "client/commands/vpn_commands.hpp"
#include "client/lanes.hpp"
#include "client/state.hpp"
#include "client/vpn_status.hpp"
#include "shell/context_thread.hpp"
#include "shell/icon.hpp"
#include "shell/link_opener.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace tvx::shell {

namespace {

// The runtime the page's task commands run on and the lanes of their blocking steps; they live
// until the process ends (the event loop's end does not unwind them).
struct Runtimes {
  async::Runtime runtime;
  client::BlockingLanes lanes;
  std::vector<std::string> args;  // the process's, for the commands that read them
};

Runtimes& runtimes() {
  static auto* r = new Runtimes();
  return *r;
}

// What the tray's Disconnect and Quit items start.
client::TrayTasks tray_tasks() { return {.disconnect = client::disconnect_from_tray, .quit = client::quit_from_tray}; }

client::AppHandle handle_of(App& app) {
  return client::AppHandle{.shell = &app,
                           .state = app.state().get<client::AppState>(),
                           .outside = &runtimes().lanes.outside,
                           .service = &runtimes().lanes.service,
                           .args = runtimes().args};
}

// A second start hands its arguments and folder to the running instance and ends with 0 before
// any set-up; the first keeps the rendezvous for the life of the process.
Plugin single_instance_plugin(std::span<const char* const> args) {
  InstanceRequest request;
  for (const char* a : args) request.args.emplace_back(a ? a : "");
  std::error_code ec;
  request.cwd = std::filesystem::current_path(ec).string();
  return Plugin{"single instance", [request = std::move(request)](App& app) -> std::expected<std::optional<int>, std::string> {
                  InstanceClaim claim = claim_instance(app.context().identity.identifier, request);
                  switch (claim.role) {
                    case InstanceClaim::Role::handed_over:
                      return 0;
                    case InstanceClaim::Role::alone:
                      std::fprintf(stderr, "tunvexor: running without single instance: %s\n", claim.note.c_str());
                      return std::nullopt;
                    case InstanceClaim::Role::first:
                      break;
                  }
                  std::shared_ptr<InstanceListener> listener = std::move(claim.listener);
                  listener->serve([&app](InstanceRequest second) { on_second_instance(app, second.args, second.cwd); });
                  app.state().manage(std::move(listener));
                  return std::nullopt;
                }};
}

}  // namespace

std::expected<void, std::string> setup_app(App& app) {
  auto http = http::Client::create(client::backend_client_options());
  if (!http) {
    std::fputs("HTTP client\n", stderr);
    std::abort();
  }
  app.state().manage(client::load_app_state(*http, client::default_startup_files()));
  const client::AppHandle handle = handle_of(app);

  // The first tooltip is the disconnected text, whatever the tunnel does: the first status
  // broadcast replaces it.
  TrayOptions tray;
  tray.id = "main";
  tray.title = app.context().identity.product_name;
  tray.tooltip = client::tray_tooltip_text(handle, client::VpnStatus{});
  tray.menu = client::build_tray_menu(handle);
  tray.menu_on_left_click = false;
  if (app.context().window_icon) tray.icon_png = app_icon_png();
  tray.on_menu_item = [&app](std::string_view id) {
    client::on_tray_menu_event(handle_of(app), runtimes().runtime.executor(), tray_tasks(), id);
  };
  tray.on_event = [&app](const TrayEvent& e) { client::on_tray_icon_event(handle_of(app), e); };
  auto icon = Tray::create(std::move(tray));
  if (!icon) return std::unexpected("the tray icon: " + icon.error());
  app.add_tray("main", std::move(*icon));
  client::start_scenario_clock(handle, runtimes().runtime.executor());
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
  for (const char* a : args) runtimes().args.emplace_back(a ? a : "");
  bool automation = false;
#ifdef TUNVEXOR_AUTOMATION
  automation = std::any_of(args.begin(), args.end(), [](const char* a) { return a && std::string_view(a) == "--automation"; });
#else
  (void)args;
#endif

  Builder builder;
  builder.plugin(single_instance_plugin(args))
      .plugin(Plugin{"link opener",
                     [](App& app) -> std::expected<std::optional<int>, std::string> {
                       app.state().manage(std::make_shared<LinkOpener>(LinkOpener{open_web_address}));
                       return std::nullopt;
                     }})
      .setup(setup_app)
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
