#pragma once
// The blocking steps that bring the tunnel up and down on the application's side. Callers run
// them on the blocking pool.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "client/service_client.hpp"
#include "platform/ras.hpp"

namespace tvx::client {

struct ConnectParams {
  std::string config;  // the complete engine configuration; the service filters it
  std::string username;
  std::string password;
  bool kill_switch = true;
  bool block_ads = false;
};

struct ConnectError {
  std::string message;              // the user's sentence, never the service's own text
  std::optional<std::string> code;  // "engine_missing", "failed", "auth_failed", "timeout"; none when cancelled
  bool cancelled = false;

  bool operator==(const ConnectError&) const = default;
};

// What the steps reach and how long they wait. Production uses the defaults; tests place the
// service, the Remote Access system and the clock.
struct VpnSteps {
  ServicePipe pipe;
  platform::Ras* ras = nullptr;  // none: the system's
  std::chrono::milliseconds poll_interval{300};
  std::chrono::seconds time_limit{59};  // whole seconds since the connect reply that may pass
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
  std::function<void(std::chrono::milliseconds)> sleep;         // empty: sleep the thread
};

// The service's error word (compared exactly) as the code and sentence the front-end receives.
ConnectError map_service_error(const std::optional<std::string>& service_error);

// Asks the service for the tunnel and follows its state until it is up, fails, times out or
// `cancel` is seen (checked just before the connect request is written, which it then never is,
// and at the start of every polling pass); a cancel asks the service to disconnect.
std::expected<void, ConnectError> connect_vpn(const ConnectParams& params, const std::atomic<bool>& cancel,
                                              const VpnSteps& steps = {});

// A disconnect request when the service answers, then the own Remote Access hang-up. Never fails.
void disconnect_vpn(const VpnSteps& steps = {});

// The service reports "connected", else an own Remote Access connection is up.
bool vpn_is_connected(const VpnSteps& steps = {});

}  // namespace tvx::client
