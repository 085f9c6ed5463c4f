#pragma once
// The account commands: link this installation to an account, bring the account up to date,
// remove one of its devices, and the assistant's two calls, which need an account.
#include <string>

#include "base/async.hpp"
#include "client/account.hpp"
#include "client/app_shell.hpp"
#include "client/commands/command_table.hpp"

namespace tvx::client {

namespace commands {

// Keeps the sixteen ASCII digits of "number" ("bad_number" otherwise, with nothing sent or
// stored), fetches that account and stores it whole. The backend's failure leaves the stored
// account as it was: "not_found", "offline" or "failed".
async::Task<CommandResult> link_account(AppHandle app, CommandArgs args);

// The account sync; always an AccountView (a backend out of use shows as "online" false).
async::Task<CommandResult> sync_account(AppHandle app, CommandArgs args);

// Asks the backend to remove the device "deviceId" (sent exactly as given), then syncs.
// "failed" without a stored account or when the backend refuses, "offline" when out of reach.
async::Task<CommandResult> remove_device(AppHandle app, CommandArgs args);

// The assistant's answers, passed on unchanged: "messages" and "state" as the page sent them.
async::Task<CommandResult> assistant_ask(AppHandle app, CommandArgs args);
async::Task<CommandResult> assistant_quota(AppHandle app, CommandArgs args);

}  // namespace commands
}  // namespace tvx::client
