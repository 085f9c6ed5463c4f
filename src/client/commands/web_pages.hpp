#pragma once
// The commands that send the user to the vendor's web site in the default browser. The site's
// base is the "site_base" setting when not blank, else the built-in address.
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "client/app_shell.hpp"
#include "client/commands/command_table.hpp"

namespace tvx::client::commands {

// Each replies null once the address is handed over, or fails with "Cannot open the browser: "
// and the opener's reason.
// "page" "terms" or "privacy" exactly ("Unknown page" otherwise): {base}/{page}.
async::Task<CommandResult> open_site_page(AppHandle app, CommandArgs args);
// {base}/buy, with "?account=" and the stored number (percent-encoded) when one is stored.
async::Task<CommandResult> open_buy_page(AppHandle app, CommandArgs args);
// {base}/delete-account.
async::Task<CommandResult> open_delete_account_page(AppHandle app, CommandArgs args);
// Always "Not available on this device"; opens nothing.
async::Task<CommandResult> open_vpn_settings(AppHandle app, CommandArgs args);

// `value` as a URL query value: every byte but the unreserved ones (letters, digits, "-", ".",
// "_", "~") as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view value);

}  // namespace tvx::client::commands
