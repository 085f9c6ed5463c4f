#pragma once
// The stored account: its sync with the backend, the device id, the view the front-end shows,
// and the end of a connection whose plan has run out.
//
// Several syncs may run at once (the page's periodic call, the background run of the status
// core, the sync after a device removal) while the user links an account. A sync stores or clears
// only while the stored number is still the one it fetched with, and one account creation runs
// at a time, so a sync never undoes a link and two first starts make one account.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "client/api.hpp"
#include "client/app_shell.hpp"
#include "client/state.hpp"

namespace tvx::client {

struct AccountView {
  std::optional<std::string> number;
  bool premium = false;
  std::optional<std::uint64_t> premium_until;
  bool online = false;
  bool device_limit = false;
  std::uint32_t max_devices = 3;
  std::vector<DeviceInfo> devices;
  bool assistant = false;

  bool operator==(const AccountView&) const = default;
};

// "number", "premium", "premiumUntil", "online", "deviceLimit", "maxDevices", "devices",
// "assistant", every key present, absent values as null.
json::OrderedJson account_view_json(const AccountView& view);

// What the account flows reach beyond the settings. The status core fills it from the
// application handle: `disconnect` is perform_disconnect (giving the status it left) and
// `broadcast_status` sends "vpn-status" with the status given.
struct AccountFlow {
  AppState& state;
  asio::thread_pool& pool;  // runs the backend requests, which block
  std::function<async::Task<VpnStatus>()> disconnect;
  std::function<void(const VpnStatus&)> broadcast_status;
};

// The flow of the application: its state and blocking pool, the disconnect core and the status
// broadcast. The handle is copied into the flow's functions, which keep the state alive.
AccountFlow account_flow(const AppHandle& app);

// The view of stored settings: premium while a stored plan end lies after `now`.
AccountView build_account_view(const AppConfig& config, bool online, std::uint64_t now = unix_now());

// A random version-4 UUID in lower case (36 characters). Ends the process when the system's
// random source fails.
std::string new_device_id();

// The stored device id, or a new one, stored and saved (a failed save is ignored).
std::string ensure_device_id(AppState& state);

// Replaces the stored account fields with the fetched record (premium end and login only while
// premium), saves (a failed save is ignored) and gives the view with "online" true.
AccountView store_account(AppState& state, const AccountInfo& info);

// When the tunnel is connected: disconnects it, then marks the status "plan_ended" and sends it,
// unless another writer changed the status after the disconnect (a new connect) or the
// disconnect only cancelled an attempt under way.
async::Task<void> check_plan_end(const AccountFlow& flow);

// Creates an account when none is stored, fetches the stored one, stores what the backend says
// (clears it on "not found") and ends a connection that lost premium. Never fails: a backend
// that cannot be used gives the stored account with "online" false.
async::Task<AccountView> run_account_sync(const AccountFlow& flow);

}  // namespace tvx::client
