// The one table of the page's commands. Registering a body is changing its nullptr to the body.
#include "client/commands/command_table.hpp"

#include "client/commands/account_commands.hpp"
#include "client/commands/protection_commands.hpp"
#include "client/commands/scenario_commands.hpp"
#include "client/commands/server_commands.hpp"
#include "client/commands/status_commands.hpp"
#include "client/commands/traffic_commands.hpp"
#include "client/commands/tray_menu.hpp"
#include "client/commands/update_commands.hpp"
#include "client/commands/vpn_commands.hpp"
#include "client/commands/web_pages.hpp"

namespace tvx::client {

namespace {

// Short names for the kinds, so that a row can write an argument rule as {"number", text}.
constexpr ArgKind text = ArgKind::text;
constexpr ArgKind optional_text = ArgKind::optional_text;
constexpr ArgKind optional_bool = ArgKind::optional_bool;
constexpr ArgKind u32 = ArgKind::u32;
constexpr ArgKind texts = ArgKind::texts;
constexpr ArgKind any = ArgKind::any;

// Names and keys must match what the page sends, since commands are looked up byte for byte.
// Arguments are read in the order listed: a connect call with neither key fails on "serverId",
// because a missing "label" is allowed. The helper must suit the body's type, so a coroutine body
// given to on_main does not compile. Bodies under on_main hold up the window's main thread while
// they run and must not wait.
std::vector<CommandEntry> make_table() {
  return {
      task("bootstrap", {}, bootstrap_command),
      task("get_status", {}, get_status_command),
      task("connect", {{"serverId", text}, {"label", optional_text}}, connect_command),
      task("disconnect", {}, disconnect_command),
      task("quit_app", {}, quit_app_command),
      task("get_protection", {}, get_protection_command),
      task("set_protection", {{"killSwitch", optional_bool}, {"blockAds", optional_bool}}, set_protection_command),
      task("sync_account", {}, commands::sync_account),
      task("link_account", {{"number", text}}, commands::link_account),
      task("remove_device", {{"deviceId", text}}, commands::remove_device),
      task("get_servers", {}, commands::get_servers),
      task("refresh_servers", {}, commands::refresh_servers),
      task("traffic", {}, commands::traffic),
      task("public_ip", {}, commands::public_ip),
      on_main("scenario_get", {}, commands::scenario_get),
      on_main("scenario_rotate", {{"everyMinutes", u32}, {"countries", texts}, {"order", text}}, commands::scenario_rotate),
      on_main("scenario_timer", {{"minutes", u32}}, commands::scenario_timer),
      on_main("scenario_stop", {{"which", text}}, commands::scenario_stop),
      task("set_language", {{"lang", text}}, commands::set_language),
      task("open_site_page", {{"page", text}}, commands::open_site_page),
      task("open_buy_page", {}, commands::open_buy_page),
      task("open_delete_account_page", {}, commands::open_delete_account_page),
      task("open_vpn_settings", {}, commands::open_vpn_settings),
      task("update_install", {}, commands::update_install),
      task("update_check", {}, commands::update_check),
      task("launch_flags", {}, commands::launch_flags),
      task("privacy_check", {}, commands::privacy_check),
      task("assistant_ask", {{"messages", any}, {"state", any}}, commands::assistant_ask),
      task("assistant_quota", {}, commands::assistant_quota),
  };
}

}  // namespace

// The entry keeps views of the name and argument keys, not copies, so they must outlive it; string
// literals do.
CommandEntry task(std::string_view name, std::vector<ArgRule> args, TaskBody body) {
  CommandEntry e{.name = name, .args = std::move(args), .runs = Runs::task};
  // A null body leaves the variant empty, which marks the command as not built yet. Assigned
  // without this check, a null pointer would count as a TaskBody and look callable.
  if (body) e.body = body;
  return e;
}

// Sets the run kind and the body type together, so an entry marked inline holds either an
// InlineBody or nothing.
CommandEntry on_main(std::string_view name, std::vector<ArgRule> args, InlineBody body) {
  CommandEntry e{.name = name, .args = std::move(args), .runs = Runs::inline_on_main};
  if (body) e.body = body;
  return e;
}

std::span<const CommandEntry> command_table() {
  // Built once, on the first call, even when several threads arrive together. The returned span
  // points into this vector, so it and the entries found through it stay valid until static
  // objects are destroyed at exit.
  static const std::vector<CommandEntry> table = make_table();
  return table;
}

}  // namespace tvx::client
