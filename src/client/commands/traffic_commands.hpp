#pragma once
// What the connection panel polls: the tunnel's byte counters and the public address; and the
// privacy check. None of them changes any state.
#include "base/async.hpp"
#include "client/app_shell.hpp"
#include "client/commands/command_table.hpp"

namespace tvx::client::commands {

// {"rx","tx"} as the service counts them while connected; null for every failure.
async::Task<CommandResult> traffic(AppHandle app, CommandArgs args);

// The public address with what the outside services tell of it, or "Cannot detect the public IP".
async::Task<CommandResult> public_ip(AppHandle app, CommandArgs args);

// The privacy report; fails only when the protection state cannot be read.
async::Task<CommandResult> privacy_check(AppHandle app, CommandArgs args);

}  // namespace tvx::client::commands
