#pragma once
// The page's kill-switch and ad-blocking choices.
#include "client/commands/command_table.hpp"

namespace tvx::client {

async::Task<CommandResult> get_protection_command(AppHandle app, CommandArgs args);
// Saves the given choices (the file is written on every call), sends a given kill switch to the
// service at once, refreshes the status and replies the protection state. Calls save and send
// one after the other in the same order, so the service ends with the saved kill switch.
async::Task<CommandResult> set_protection_command(AppHandle app, CommandArgs args);

}  // namespace tvx::client
