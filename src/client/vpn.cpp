#include "client/vpn.hpp"

#include <thread>

#include "client/ras.hpp"

namespace tvx::client {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kComponentMissing = "The VPN component is missing. Please reinstall Tunvexor.";

platform::Ras& ras_of(const VpnSteps& steps) { return steps.ras ? *steps.ras : platform::system_ras(); }

Clock::time_point now(const VpnSteps& steps) { return steps.now ? steps.now() : Clock::now(); }

void pause(const VpnSteps& steps) {
  if (steps.sleep) {
    steps.sleep(steps.poll_interval);
  } else {
    std::this_thread::sleep_for(steps.poll_interval);
  }
}

// Fire and forget: the reply and any failure are dropped.
void send_disconnect(const VpnSteps& steps) { (void)send_service_request(protocol::Disconnect{}, steps.pipe); }

std::unexpected<ConnectError> cancelled(const VpnSteps& steps) {
  send_disconnect(steps);
  return std::unexpected(ConnectError{.message = "Connection cancelled", .cancelled = true});
}

protocol::Connect connect_request(const ConnectParams& p) {
  return {.config = p.config,
          .username = p.username,
          .password = p.password,
          .kill_switch = p.kill_switch,
          .block_ads = p.block_ads};
}

}  // namespace

ConnectError map_service_error(const std::optional<std::string>& service_error) {
  const std::string word = service_error.value_or("");
  if (word == "engine_missing" || word == "no_adapter") return {kComponentMissing, "engine_missing"};
  if (word == "bad_config") return {"Could not prepare the connection. Choose another country.", "failed"};
  if (word == "auth_failed") {
    return {"The server did not accept the sign-in. Refresh your account status and try again.", "auth_failed"};
  }
  return {"Could not connect. Try again or choose another country.", "failed"};
}

std::expected<void, ConnectError> connect_vpn(const ConnectParams& params, const std::atomic<bool>& cancel,
                                              const VpnSteps& steps) {
  if (!query_service_state(steps.pipe)) return std::unexpected(map_service_error("engine_missing"));
  hang_up_all(ras_of(steps));
  // A disconnect that came during the status query or the hang-ups ends the attempt before its
  // request: the service is only asked to disconnect, as the user did, and never starts an
  // engine with the kill switch for an attempt already given up.
  if (cancel.load()) return cancelled(steps);

  auto reply = exchange_with_service(connect_request(params), steps.pipe);
  if (!reply) {
    // The service has the request and may still bring the tunnel up (with the kill switch):
    // stop it, as the cancel and time-out paths do.
    if (reply.error().unanswered) send_disconnect(steps);
    return std::unexpected(map_service_error("engine_missing"));
  }
  if (auto refused = service_state_from(*reply); refused.state == "failed") {
    return std::unexpected(map_service_error(refused.error));
  }

  const auto started = now(steps);
  for (;;) {
    if (cancel.load()) return cancelled(steps);
    if (std::chrono::duration_cast<std::chrono::seconds>(now(steps) - started) > steps.time_limit) {
      send_disconnect(steps);
      return std::unexpected(ConnectError{"The server is not responding. Choose another country.", "timeout"});
    }
    auto state = query_service_state(steps.pipe);
    if (!state) return std::unexpected(map_service_error("engine_missing"));
    if (state->state == "connected") return {};
    if (state->state == "failed" || state->state == "disconnected") {
      return std::unexpected(map_service_error(state->error));
    }
    if (state->error == "auth_failed") {
      send_disconnect(steps);
      return std::unexpected(map_service_error("auth_failed"));
    }
    pause(steps);
  }
}

void disconnect_vpn(const VpnSteps& steps) {
  if (query_service_state(steps.pipe)) send_disconnect(steps);
  hang_up_all(ras_of(steps));
}

bool vpn_is_connected(const VpnSteps& steps) {
  auto state = query_service_state(steps.pipe);
  if (state && state->state == "connected") return true;
  return any_own_connection_up(ras_of(steps));
}

}  // namespace tvx::client
