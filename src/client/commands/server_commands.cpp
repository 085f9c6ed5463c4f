/*
 * Answers both commands from the server list held in the app state. The refresh first fetches and
 * parses a new list and swaps it in when it is not empty.
 */
#include "client/commands/server_commands.hpp"

#include <utility>

#include "client/api.hpp"
#include "client/state.hpp"

namespace tvx::client::commands {
namespace {

CommandResult list_reply(AppState& state) {
  // Copied so that the list's lock is released before the JSON is built.
  const std::vector<Server> copy = state.servers.lock()->servers;
  return servers_json(copy);
}

}  // namespace

async::Task<CommandResult> get_servers(AppHandle app, CommandArgs) { co_return list_reply(registered_state(app)); }

async::Task<CommandResult> refresh_servers(AppHandle app, CommandArgs) {
  AppState& state = registered_state(app);
  const std::string base = base_url(state.config.lock()->api_base);
  // The lambda may refer to `base` because the coroutine frame keeps it until the fetch returns.
  auto answer = co_await async::run_blocking(lane(app.outside), [&state, &base] { return fetch_servers(*state.http, base); });
  if (answer) {
    std::vector<Server> fresh = parse_server_list(*answer);
    if (!fresh.empty()) replace_premium_servers(*state.servers.lock(), std::move(fresh));
  }
  co_return list_reply(state);
}

}  // namespace tvx::client::commands
