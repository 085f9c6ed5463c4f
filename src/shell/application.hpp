#pragma once
// The desktop application: what the program plugs into the window shell (the set-up hook, the
// window-event handler, the single-instance callback and the command dispatcher) and its start.
#include <span>

#include "shell/shell.hpp"

namespace tvx::shell {

// Builds the shared state and registers it, starts the scenario clock and builds the tray icon.
std::expected<void, std::string> setup_app(App& app);

// A close request hides the window instead; every other event is ignored.
void on_window_event(Window& window, WindowEvent& event);

// A second start of the application: its arguments are ignored; the window comes back.
void on_second_instance(App& app, std::span<const std::string> args, const std::string& cwd);

// The application role: builds the shell and runs its event loop; never returns.
[[noreturn]] void run_application(std::span<const char* const> args);

}  // namespace tvx::shell
