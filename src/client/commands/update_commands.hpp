#pragma once
// The update commands: whether a newer release is offered, the service's installation of it,
// and how this start of the application came about.
#include "base/async.hpp"
#include "client/app_shell.hpp"
#include "client/commands/command_table.hpp"

namespace tvx::client::commands {

// Asks the service to install the newest release and waits for its answer: the version whose
// installer it started, or "no_update" / "update_failed" with the service's or the pipe's text.
async::Task<CommandResult> update_install(AppHandle app, CommandArgs args);

// {"available": null or {"notes","version"}, "current"}; never an error.
async::Task<CommandResult> update_check(AppHandle app, CommandArgs args);

// {"reconnect","updated","version"} from the process's arguments in the handle; never an error.
async::Task<CommandResult> launch_flags(AppHandle app, CommandArgs args);

}  // namespace tvx::client::commands
