#pragma once
// The engine configuration every connect starts from. The certificate authority and the TLS
// authentication key come from the build settings (TUNVEXOR_VPN_CA_FILE, TUNVEXOR_VPN_TLS_AUTH_FILE).
#include <string>
#include <string_view>

namespace tvx::client {

// Every line ends with a line feed; "{HOST}" stands twice for the server's address.
extern const std::string_view OVPN_TEMPLATE;

// OVPN_TEMPLATE with every "{HOST}" replaced by `endpoint`, left to right, in one pass.
std::string vpn_config_for(std::string_view endpoint);

}  // namespace tvx::client
