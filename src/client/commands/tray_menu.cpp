/*
 * Builds the tray menu in the interface language and turns menu picks and icon clicks into
 * actions. Showing the window happens directly on the calling thread, while disconnecting and
 * quitting run as tasks on the runtime. A change of language is stored first and only then shown
 * in the tray, because the menu builder reads the language back from the state.
 */
#include "client/commands/tray_menu.hpp"

#include "client/state.hpp"
#include "client/vpn_status.hpp"

namespace tvx::client {

TrayMenu build_tray_menu(const AppHandle& app) {
  const bool russian = ui_language(app) == "ru";
  return {
      TrayMenuItem::item("show", russian ? "Открыть Tunvexor" : "Open Tunvexor"),
      TrayMenuItem::item("disconnect", russian ? "Отключить VPN" : "Disconnect VPN"),
      TrayMenuItem::separator_line(),
      TrayMenuItem::item("quit", russian ? "Выход" : "Quit"),
  };
}

void on_tray_menu_event(const AppHandle& app, const asio::any_io_executor& runtime, const TrayTasks& tasks,
                        std::string_view id) {
  if (id == "show") {
    focus_main_window(app);
  } else if (id == "disconnect" && tasks.disconnect) {
    // Detached, so the main thread does not wait for the disconnect. The task takes its handle by
    // value and does not depend on the caller's reference.
    asio::co_spawn(runtime, tasks.disconnect(app), asio::detached);
  } else if (id == "quit" && tasks.quit) {
    asio::co_spawn(runtime, tasks.quit(app), asio::detached);
  }
}

void on_tray_icon_event(const AppHandle& app, const TrayEvent& event) {
  if (event.kind == TrayEvent::Kind::click && event.button == TrayButton::left && event.state == TrayButtonState::up) {
    focus_main_window(app);
  }
}

namespace commands {

async::Task<CommandResult> set_language(AppHandle app, CommandArgs args) {
  const std::string language = args.text("lang") == "ru" ? "ru" : "en";
  AppState& state = registered_state(app);
  {
    // The lock must end with this block: the tray work below reads the language again.
    auto c = state.config.lock();
    // A language never stored differs from "en", so a first choice of English is still saved.
    if (c->language == language) co_return json::OrderedJson(nullptr);
    c->language = language;
    (void)save_config(*c, state.settings_files);
  }
  if (app.shell) {
    // The tooltip is built on the main thread from the status current there, so a status
    // broadcast that came first is not overwritten with an older text.
    app.shell->run_on_main([&app, &state] {
      TrayIcon* tray = app.shell->tray_by_id("main");
      if (!tray) return;
      (void)tray->set_menu(build_tray_menu(app));
      const VpnStatus status = state.status.copy();
      (void)tray->set_tooltip(tray_tooltip_text(app, status));
    });
  }
  co_return json::OrderedJson(nullptr);
}

}  // namespace commands
}  // namespace tvx::client
