// The status core: the kept status against the service's answer, and the background account sync.
#include "client/commands/status_core.hpp"

#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include "client/account.hpp"
#include "client/servers.hpp"
#include "client/state.hpp"
#include "client/vpn_status.hpp"

namespace tvx::client {
namespace {

async::Task<void> background_account_sync(AppHandle app) {
  const AccountFlow flow = account_flow(app);
  (void)co_await run_account_sync(flow);
}

// Step one: a sync once the stored plan end has passed (now included) while connected, at most
// every kBackgroundSyncEvery seconds of the wall clock; a clock set back waits until it passes
// the last sync's time again.
bool background_sync_due(const AppHandle& app, AppState& state) {
  const std::optional<std::uint64_t> plan_end = state.config.lock()->premium_until;
  if (!plan_end || *plan_end > app_now(app)) return false;
  if (state.status.lock()->phase != VpnPhase::connected) return false;
  const std::uint64_t t = app_now(app);
  const std::uint64_t last = state.last_background_sync.load();
  const std::uint64_t elapsed = t > last ? t - last : 0;
  if (elapsed < kBackgroundSyncEvery) return false;
  state.last_background_sync.exchange(t);
  return true;
}

// Blocking work of the core; a task that delivers nothing counts as "no" (not connected, not
// blocked).
async::Task<bool> tunnel_connected(const AppHandle& app) {
  const VpnSteps* steps = &app.vpn;
  bool connected = false;
  try {
    connected = co_await async::run_blocking(lane(app.service), [steps] { return vpn_is_connected(*steps); });
  } catch (const std::exception&) {
  }
  co_return connected;
}

async::Task<bool> service_blocks(const AppHandle& app) {
  const ServicePipe* pipe = &app.vpn.pipe;
  bool blocked = false;
  try {
    auto live = co_await async::run_blocking(lane(app.service), [pipe] { return query_protection_status(*pipe); });
    blocked = live && live->blocked;
  } catch (const std::exception&) {
  }
  co_return blocked;
}

std::optional<Server> last_server(AppState& state) {
  const std::optional<std::string> id = state.config.lock()->last_server_id;
  if (!id) return std::nullopt;
  return find_server(state.servers.lock()->servers, *id);
}

// The row of the table for the phase found; true when the status changed in a way to announce.
bool apply(VpnStatus& s, bool connected, bool blocked, const std::optional<Server>& server) {
  if (s.phase == VpnPhase::disconnected && connected) {
    s = VpnStatus{.phase = VpnPhase::connected,
                  .server_id = server ? std::optional(server->id) : std::nullopt,
                  .server_name = server ? server->country : std::string("VPN")};
    return true;
  }
  if (s.phase == VpnPhase::disconnected) {
    const bool changed = s.blocked != blocked;
    s.blocked = blocked;
    return changed;
  }
  if (s.phase == VpnPhase::connected && connected) {
    const bool changed = s.notice.has_value();
    s.notice.reset();
    return changed;
  }
  if (s.phase == VpnPhase::connected) {
    s = VpnStatus{.phase = VpnPhase::disconnected, .notice = "dropped", .blocked = blocked};
    return true;
  }
  return false;
}

}  // namespace

async::Task<VpnStatus> refresh_status(AppHandle app) {
  AppState& state = registered_state(app);
  if (background_sync_due(app, state)) {
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, background_account_sync(app), asio::detached);
  }

  std::uint64_t seen = 0;
  {
    auto s = state.status.lock();
    if (s->phase == VpnPhase::connecting || s->phase == VpnPhase::disconnecting) co_return *s;
    seen = s.revision();
  }

  const bool connected = co_await tunnel_connected(app);
  bool blocked = false;
  std::optional<Server> server;
  if (connected) {
    server = last_server(state);
  } else {
    blocked = co_await service_blocks(app);
  }

  VpnStatus copy;
  bool changed = false;
  {
    auto s = state.status.lock();
    // The answers describe the tunnel as it was while the status stood at `seen`; a connect or
    // disconnect that completed meanwhile knows better.
    if (s.revision() != seen) co_return *s;
    changed = apply(*s, connected, blocked, server);
    copy = *s;
  }
  if (changed) broadcast_status(app, copy);
  co_return copy;
}

}  // namespace tvx::client
