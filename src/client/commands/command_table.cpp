// The one table of the page's commands. Registering a body is changing its nullptr to the body.
#include "client/commands/command_table.hpp"

namespace tvx::client {

namespace {

constexpr ArgKind text = ArgKind::text;
constexpr ArgKind optional_text = ArgKind::optional_text;
constexpr ArgKind optional_bool = ArgKind::optional_bool;
constexpr ArgKind u32 = ArgKind::u32;
constexpr ArgKind texts = ArgKind::texts;
constexpr ArgKind any = ArgKind::any;

std::vector<CommandEntry> make_table() {
  return {
      task("bootstrap", {}, nullptr),
      task("get_status", {}, nullptr),
      task("connect", {{"serverId", text}, {"label", optional_text}}, nullptr),
      task("disconnect", {}, nullptr),
      task("quit_app", {}, nullptr),
      task("get_protection", {}, nullptr),
      task("set_protection", {{"killSwitch", optional_bool}, {"blockAds", optional_bool}}, nullptr),
      task("sync_account", {}, nullptr),
      task("link_account", {{"number", text}}, nullptr),
      task("remove_device", {{"deviceId", text}}, nullptr),
      task("get_servers", {}, nullptr),
      task("refresh_servers", {}, nullptr),
      task("traffic", {}, nullptr),
      task("public_ip", {}, nullptr),
      on_main("scenario_get", {}, nullptr),
      on_main("scenario_rotate", {{"everyMinutes", u32}, {"countries", texts}, {"order", text}}, nullptr),
      on_main("scenario_timer", {{"minutes", u32}}, nullptr),
      on_main("scenario_stop", {{"which", text}}, nullptr),
      task("set_language", {{"lang", text}}, nullptr),
      task("open_site_page", {{"page", text}}, nullptr),
      task("open_buy_page", {}, nullptr),
      task("open_delete_account_page", {}, nullptr),
      task("open_vpn_settings", {}, nullptr),
      task("update_install", {}, nullptr),
      task("update_check", {}, nullptr),
      task("launch_flags", {}, nullptr),
      task("privacy_check", {}, nullptr),
      task("assistant_ask", {{"messages", any}, {"state", any}}, nullptr),
      task("assistant_quota", {}, nullptr),
  };
}

}  // namespace

CommandEntry task(std::string_view name, std::vector<ArgSpec> args, TaskBody body) {
  CommandEntry e{.name = name, .args = std::move(args), .runs = Runs::task};
  if (body) e.body = body;
  return e;
}

CommandEntry on_main(std::string_view name, std::vector<ArgSpec> args, InlineBody body) {
  CommandEntry e{.name = name, .args = std::move(args), .runs = Runs::inline_on_main};
  if (body) e.body = body;
  return e;
}

std::span<const CommandEntry> command_table() {
  static const std::vector<CommandEntry> table = make_table();
  return table;
}

}  // namespace tvx::client
