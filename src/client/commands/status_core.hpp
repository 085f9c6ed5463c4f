#pragma once
// The status the page sees, brought into line with the tunnel the service really runs.
#include "base/async.hpp"
#include "client/app_shell.hpp"
#include "client/status.hpp"

namespace tvx::client {

// How often, at most, the status core syncs the account while a passed plan end is stored and
// the tunnel is shown connected.
inline constexpr std::uint64_t kBackgroundSyncEvery = 300;  // seconds

// Asks the service (and the own Remote Access connections) whether a tunnel is up and applies
// the answer: a lost tunnel becomes disconnected with the notice "dropped", a tunnel found up
// while the status says disconnected is taken over, the service's "blocked" is copied while
// disconnected. Changes are broadcast. While connecting or disconnecting, and whenever another
// writer changed the status while the service was asked, it returns the status as it stands.
// Starts the background account sync when due. Never fails.
async::Task<VpnStatus> refresh_status(AppHandle app);

}  // namespace tvx::client
