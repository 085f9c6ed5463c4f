#pragma once
// The interface language and the tray: the tray menu in English or Russian, its items' actions,
// the click on the icon, and set_language, which renews the menu and tooltip on a change.
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "base/async.hpp"
#include "client/app_shell.hpp"
#include "client/commands/command_table.hpp"

namespace tvx::client {

// "show", "disconnect", a separator and "quit", in the language of ui_language.
TrayMenu build_tray_menu(const AppHandle& app);

// The tasks behind the menu's Disconnect and Quit items.
struct TrayTasks {
  async::Task<void> (*disconnect)(AppHandle app) = nullptr;
  async::Task<void> (*quit)(AppHandle app) = nullptr;
};

// On the main thread: "show" brings the window up; "disconnect" and "quit" start their task on
// `runtime` and return at once; any other id does nothing.
void on_tray_menu_event(const AppHandle& app, const asio::any_io_executor& runtime, const TrayTasks& tasks,
                        std::string_view id);

// On the main thread: the left button released over the icon brings the window up; every other
// event does nothing (the menu opens on the right button only).
void on_tray_icon_event(const AppHandle& app, const TrayEvent& event);

namespace commands {

// Stores "ru" for a "lang" of exactly "ru", else "en"; when that changes the stored language, saves it and
// renews the tray's menu and tooltip. Replies null.
async::Task<CommandResult> set_language(AppHandle app, CommandArgs args);

}  // namespace commands
}  // namespace tvx::client
