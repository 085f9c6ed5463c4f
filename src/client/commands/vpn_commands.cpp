// connect, disconnect and quit, from the page and from the tray.
#include "client/commands/vpn_commands.hpp"

#include <asio/thread_pool.hpp>

#include "client/ras.hpp"
#include "client/servers.hpp"
#include "client/state.hpp"
#include "client/vpn_status.hpp"
#include "client/vpn_template.hpp"

namespace tvx::client {
namespace {

using namespace std::chrono_literals;

// The refusals before an attempt, checked on copies taken under the locks.
std::expected<ConnectParams, CommandError> check_connect(const AppHandle& app, const Server& server,
                                                         const AppConfig& config) {
  if (server.source != "premium") {
    return std::unexpected(command_error("unavailable", "This server is unavailable right now. Choose another country."));
  }
  const std::uint64_t now = app_now(app);
  if (!config.premium_until || *config.premium_until <= now) {
    return std::unexpected(command_error("premium_required", "This country is available in Premium."));
  }
  if (config.device_limit) {
    return std::unexpected(command_error(
        "device_limit", "Premium is already used on the maximum number of devices. Remove one in Account to use it here."));
  }
  if (!config.vpn || (config.vpn->expires_at && *config.vpn->expires_at <= now)) {
    return std::unexpected(
        command_error("premium_activating", "Premium is being activated. Wait a minute and try again."));
  }
  // The endpoint goes into the configuration as it stands: one that is not a plain address could
  // add directives of its own, whatever list it came from.
  if (!is_valid_server_address(server.endpoint)) {
    return std::unexpected(command_error("unavailable", "This server is unavailable right now. Choose another country."));
  }
  return ConnectParams{.config = vpn_config_for(server.endpoint),
                       .username = config.vpn->username,
                       .password = config.vpn->password,
                       .kill_switch = config.kill_switch.value_or(true),
                       .block_ads = config.block_ads};
}

}  // namespace

async::Task<CommandResult> connect_command(AppHandle app, CommandArgs args) {
  AppState& state = registered_state(app);
  const std::optional<std::string> label = args.optional_text("label");
  const std::optional<Server> server = find_server(state.servers.lock()->servers, args.text("serverId"));
  if (!server) co_return std::unexpected(message_error("Server not found in the list"));
  const AppConfig config = state.config.copy();
  auto checked = check_connect(app, *server, config);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const ConnectParams params = std::move(*checked);

  const std::optional<VpnStatus> connecting = begin_connect_attempt(state, server->id, label.value_or(server->country));
  if (!connecting) co_return std::unexpected(message_error("Please wait: the previous action is still running"));
  broadcast_status(app, *connecting);

  // The work refers to this frame's locals, which outlive the await.
  const std::shared_ptr<std::atomic<bool>> cancel = state.cancel;
  const ConnectParams* p = &params;
  const std::atomic<bool>* flag = cancel.get();
  const VpnSteps* steps = &app.vpn;
  std::expected<void, ConnectError> outcome;
  std::optional<std::string> internal;
  try {
    outcome = co_await async::run_blocking(lane(app.service), [p, flag, steps] { return connect_vpn(*p, *flag, *steps); });
  } catch (const std::exception& e) {
    internal = e.what();
  }

  VpnStatus done;
  bool cancelled_when_up = false;
  {
    auto s = state.status.lock();
    if (!internal && outcome && cancel->load()) {
      // A disconnect that came as the tunnel came up set the flag under this lock and saw
      // "connecting": it is honoured here, the phase staying "connecting" until the tunnel is down.
      cancelled_when_up = true;
    } else if (!internal && outcome) {
      s->phase = VpnPhase::connected;
      s->connected_at = app_now(app);
    } else {
      *s = VpnStatus{};
    }
    done = *s;
  }
  if (cancelled_when_up) {
    (void)co_await stop_vpn(app);  // whatever happened, the tunnel counts as down
    {
      auto s = state.status.lock();
      *s = VpnStatus{};
      done = *s;
    }
    outcome = std::unexpected(ConnectError{.message = "Connection cancelled", .cancelled = true});
  }
  broadcast_status(app, done);

  if (internal) co_return std::unexpected(message_error("Internal error: " + *internal));
  if (!outcome) {
    const ConnectError& e = outcome.error();
    co_return std::unexpected(CommandError{e.message, e.cancelled ? std::optional<std::string>("cancelled") : e.code});
  }
  {
    auto c = state.config.lock();
    c->last_server_id = server->id;
    (void)save_config(*c, state.settings_files);  // a failed save keeps the change in memory
  }
  co_return vpn_status_json(done);
}

async::Task<CommandResult> disconnect_command(AppHandle app, CommandArgs) {
  const VpnStatus status = co_await perform_disconnect(app);
  co_return vpn_status_json(status);
}

async::Task<void> perform_quit(AppHandle app) {
  AppState& state = registered_state(app);
  state.cancel->exchange(true);
  // A connect attempt that is still on its way to the service would open the tunnel after our
  // disconnect, with nothing left to close it: wait for it to see the flag and end. The flag is
  // set again while waiting, since an attempt entered just now has cleared it.
  const auto give_up = std::chrono::steady_clock::now() + kQuitAttemptWait;
  while (state.status.lock()->phase == VpnPhase::connecting && std::chrono::steady_clock::now() < give_up) {
    state.cancel->exchange(true);
    co_await async::sleep_for(50ms);
  }
  (void)co_await stop_vpn(app);
  if (app.shell) app.shell->request_exit(0);
}

async::Task<CommandResult> quit_app_command(AppHandle app, CommandArgs) {
  co_await perform_quit(app);
  co_return json::OrderedJson(nullptr);
}

async::Task<void> disconnect_from_tray(AppHandle app) { (void)co_await perform_disconnect(std::move(app)); }

async::Task<void> quit_from_tray(AppHandle app) { co_await perform_quit(std::move(app)); }

}  // namespace tvx::client
