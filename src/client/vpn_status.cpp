#include "client/vpn_status.hpp"

#include <asio/thread_pool.hpp>

#include "client/scenario_events.hpp"
#include "client/state.hpp"

namespace tvx::client {
namespace {

std::string_view phase_text(VpnPhase phase, bool russian) {
  switch (phase) {
    case VpnPhase::disconnected: return russian ? "не подключено" : "not connected";
    case VpnPhase::connecting: return russian ? "подключение…" : "connecting…";
    case VpnPhase::connected: return russian ? "подключено" : "connected";
    case VpnPhase::disconnecting: return russian ? "отключение…" : "disconnecting…";
  }
  return "";
}

}  // namespace

std::string ui_language(const AppHandle& app) {
  if (!app.state) return "en";
  return app.state->config.lock()->language.value_or("en");
}

std::string tray_tooltip_text(const AppHandle& app, const VpnStatus& status) {
  std::string text = "Tunvexor — ";
  text += phase_text(status.phase, ui_language(app) == "ru");
  if (status.phase == VpnPhase::connected) text += ": " + status.server_name.value_or("VPN");
  return text;
}

void update_tray(const AppHandle& app, const VpnStatus& status) {
  if (!app.shell) return;
  // The text is made on the main thread, where a change of language also renews the tray, so
  // it is in the language current when it is set.
  app.shell->run_on_main([&] {
    if (auto* tray = app.shell->tray_by_id("main")) (void)tray->set_tooltip(tray_tooltip_text(app, status));
  });
}

void broadcast_status(const AppHandle& app, const VpnStatus& status) {
  if (app.shell) (void)app.shell->emit("vpn-status", vpn_status_json(status));
  update_tray(app, status);
}

std::optional<VpnStatus> begin_connect_attempt(AppState& state, std::string server_id, std::string server_name) {
  auto status = state.status.lock();
  if (status->phase == VpnPhase::connecting || status->phase == VpnPhase::disconnecting) return std::nullopt;
  *status = VpnStatus{.phase = VpnPhase::connecting,
                      .server_id = std::move(server_id),
                      .server_name = std::move(server_name)};
  state.cancel->store(false);
  return *status;
}

async::Task<std::expected<void, CommandError>> stop_vpn(AppHandle app) {
  std::optional<std::string> failure;
  try {
    // The work refers to the steps in this frame, which outlives the await (g++ 12 destroys a
    // lambda's non-trivial captures twice when the lambda is a temporary of a co_await).
    const VpnSteps* steps = &app.vpn;
    co_await async::run_blocking(lane(app.service), [steps] { disconnect_vpn(*steps); });
  } catch (const std::exception& ex) {
    failure = ex.what();
  }
  if (failure) co_return std::unexpected(message_error("Internal error: " + *failure));
  co_return std::expected<void, CommandError>{};
}

async::Task<VpnStatus> perform_disconnect(AppHandle app) {
  AppState& state = registered_state(app);
  const bool rotation = state.scenario.lock()->rotation.has_value();
  if (rotation) (void)stop_scenario(app, "rotation");

  VpnStatus disconnecting;
  {
    auto status = state.status.lock();
    if (status->phase == VpnPhase::connecting) {
      // Under the lock: the attempt cannot end between the phase read and the flag.
      state.cancel->store(true);
      co_return *status;
    }
    if (status->phase == VpnPhase::disconnecting) co_return *status;
    status->phase = VpnPhase::disconnecting;
    disconnecting = *status;
  }
  broadcast_status(app, disconnecting);

  (void)co_await stop_vpn(app);  // whatever happened, the tunnel counts as down

  VpnStatus disconnected;
  {
    auto status = state.status.lock();
    *status = VpnStatus{};
    disconnected = *status;
  }
  broadcast_status(app, disconnected);
  co_return disconnected;
}

void focus_main_window(const AppHandle& app) {
  if (!app.shell) return;
  app.shell->run_on_main([&] {
    auto* window = app.shell->window_by_label("main");
    if (!window) return;
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
  });
}

}  // namespace tvx::client
