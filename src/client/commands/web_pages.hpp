#pragma once
// The commands that send the user to the vendor's web site in the default browser. The site's
// base is the "site_base" setting when not blank, else the built-in address.
#include <string>
#include <string_view>

#include "client/app_shell.hpp"
#include "client/commands/call.hpp"

namespace tvx::client::commands {

// "terms" or "privacy" exactly ("Unknown page" otherwise): {base}/{page}.
CommandResult open_site_page(const AppHandle& app, std::string_view page);
// {base}/buy, with "?account=" and the stored number (percent-encoded) when one is stored.
CommandResult open_buy_page(const AppHandle& app);
// {base}/delete-account.
CommandResult open_delete_account_page(const AppHandle& app);
// Always "Not available on this device"; opens nothing.
CommandResult open_vpn_settings(const AppHandle& app);

// `value` as a URL query value: every byte but the unreserved ones (letters, digits, "-", ".",
// "_", "~") as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view value);

}  // namespace tvx::client::commands
