#pragma once
// The page's status reads: the status alone, and everything its first screen needs.
#include <optional>
#include <span>
#include <string>

#include "client/commands/command_table.hpp"

namespace tvx::client {

// The language asked for on the command line: the rest of the first argument beginning with
// "--lang=", when it is exactly "ru" or "en".
std::optional<std::string> start_lang(std::span<const std::string> args);

async::Task<CommandResult> get_status_command(AppHandle app, CommandArgs args);
async::Task<CommandResult> bootstrap_command(AppHandle app, CommandArgs args);

}  // namespace tvx::client
