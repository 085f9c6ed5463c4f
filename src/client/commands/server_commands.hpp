#pragma once
// The server-list commands: the list as held, and the list after asking the backend for the
// current one. A refresh that fails is not reported: the list in use stays.
#include "base/async.hpp"
#include "client/app_shell.hpp"
#include "client/commands/command_table.hpp"

namespace tvx::client::commands {

async::Task<CommandResult> get_servers(AppHandle app, CommandArgs args);

// The backend's list, when it has at least one usable server, takes the place of the premium
// entries and is saved; the reply is the whole list either way, never an error.
async::Task<CommandResult> refresh_servers(AppHandle app, CommandArgs args);

}  // namespace tvx::client::commands
