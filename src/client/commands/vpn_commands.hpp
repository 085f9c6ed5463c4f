#pragma once
// The page's and the tray's ways into and out of a tunnel, and out of the application.
#include <chrono>

#include "client/commands/command_table.hpp"

namespace tvx::client {

// How long quit waits for a connect attempt under way to end (it stops on the cancel flag
// within one polling pause, plus the service's answer).
inline constexpr std::chrono::seconds kQuitAttemptWait{10};

async::Task<CommandResult> connect_command(AppHandle app, CommandArgs args);
async::Task<CommandResult> disconnect_command(AppHandle app, CommandArgs args);
async::Task<CommandResult> quit_app_command(AppHandle app, CommandArgs args);

// Cancels an attempt under way and waits for it to end (bounded), stops the VPN whatever it
// reports, then asks the shell to exit with 0. Changes no status and sends no event.
async::Task<void> perform_quit(AppHandle app);

// The tray menu's items, run as detached tasks; nothing is reported.
async::Task<void> disconnect_from_tray(AppHandle app);
async::Task<void> quit_from_tray(AppHandle app);

}  // namespace tvx::client
