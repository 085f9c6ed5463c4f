#pragma once
// The application's picture of the tunnel and how it reaches the user: the "vpn-status" event,
// the tray tooltip, the disconnect core and the awaited stop.
#include <expected>
#include <optional>
#include <string>

#include "base/async.hpp"
#include "client/app_shell.hpp"
#include "client/errors.hpp"
#include "client/status.hpp"

namespace tvx::client {

// The stored "language" setting as stored, else "en" (also before the state is registered).
std::string ui_language(const AppHandle& app);

// "Tunvexor — " and the phase's text in the interface language ("ru" exactly: Russian), while
// connected followed by ": " and the server name (or "VPN").
std::string tray_tooltip_text(const AppHandle& app, const VpnStatus& status);

// Sets the tooltip of the tray icon "main" on the main thread, when the icon exists.
void update_tray(const AppHandle& app, const VpnStatus& status);

// "vpn-status" with the status, then the tooltip. Failures are dropped.
void broadcast_status(const AppHandle& app, const VpnStatus& status);

// Enters a connect attempt in one hold of the status lock: refused (none) while a connect or
// disconnect is under way; else the phase becomes connecting with this server, the other fields
// cleared, and the cancel flag is cleared in the same hold, so that a disconnect that sees
// "connecting" always finds its cancel honoured. Gives the status to broadcast.
std::optional<VpnStatus> begin_connect_attempt(AppState& state, std::string server_id, std::string server_name);

// disconnect_vpn on the blocking pool, awaited; the failure of the blocking task itself is the
// error "Internal error: …".
async::Task<std::expected<void, CommandError>> stop_vpn(AppHandle app);

// Brings the VPN down on the user's behalf (see the phases below) and returns the status then.
// connecting: only sets the cancel flag (the connect attempt stops itself); disconnecting:
// nothing; disconnected or connected: "disconnecting", the stop, then "disconnected". An active
// rotation is cleared first in every phase. Never fails.
async::Task<VpnStatus> perform_disconnect(AppHandle app);

// Restores, shows and focuses the window "main" when it exists, ignoring each step's failure.
void focus_main_window(const AppHandle& app);

}  // namespace tvx::client
