// get_status and bootstrap: both read the status through the status core first.
#include "client/commands/status_commands.hpp"

#include "client/account.hpp"
#include "client/commands/status_core.hpp"
#include "client/polls.hpp"
#include "client/servers.hpp"
#include "client/state.hpp"

namespace tvx::client {

std::optional<std::string> start_lang(std::span<const std::string> args) {
  constexpr std::string_view prefix = "--lang=";
  for (const auto& arg : args) {
    if (!arg.starts_with(prefix)) continue;
    const std::string rest = arg.substr(prefix.size());
    if (rest == "ru" || rest == "en") return rest;
    return std::nullopt;
  }
  return std::nullopt;
}

async::Task<CommandResult> get_status_command(AppHandle app, CommandArgs) {
  // A poll that finds the previous one still waiting joins it. The call is made in a statement
  // of its own, not inside the co_await (g++ 12).
  PollFlights& polls = *registered_state(app).polls;
  const auto refresh = [app] { return refresh_status(app); };
  auto joined = polls.status.run(refresh);
  const VpnStatus status = co_await std::move(joined);
  co_return vpn_status_json(status);
}

async::Task<CommandResult> bootstrap_command(AppHandle app, CommandArgs) {
  const VpnStatus status = co_await refresh_status(app);
  AppState& state = registered_state(app);
  const std::vector<Server> servers = state.servers.lock()->servers;
  AccountView account;
  {
    auto c = state.config.lock();
    account = build_account_view(*c, true, app_now(app));
  }
  const std::optional<std::string> lang = start_lang(app.args);

  json::OrderedJson reply = json::OrderedJson::object();
  reply["version"] = TUNVEXOR_VERSION;
  reply["platform"] = "windows";  // the page knows this one name on every system
  reply["servers"] = servers_json(servers);
  reply["status"] = vpn_status_json(status);
  reply["account"] = account_view_json(account);
  reply["startLang"] = lang ? json::OrderedJson(*lang) : json::OrderedJson(nullptr);
  co_return reply;
}

}  // namespace tvx::client
