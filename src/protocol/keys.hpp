#pragma once
// The keys of the service pipe's requests and replies.
#include <string_view>

namespace tvx::protocol {

inline constexpr std::string_view KEY_CMD = "cmd";
inline constexpr std::string_view KEY_CONFIG = "config";
inline constexpr std::string_view KEY_USERNAME = "username";
inline constexpr std::string_view KEY_PASSWORD = "password";
// Requested in connect and protect, reported in every reply.
inline constexpr std::string_view KEY_KILL_SWITCH = "kill_switch";
inline constexpr std::string_view KEY_BLOCK_ADS = "block_ads";

// The reply's other keys, in the order they are written.
inline constexpr std::string_view KEY_OK = "ok";
inline constexpr std::string_view KEY_STATE = "state";
inline constexpr std::string_view KEY_ERROR = "error";
inline constexpr std::string_view KEY_MESSAGE = "message";
inline constexpr std::string_view KEY_RX = "rx";
inline constexpr std::string_view KEY_TX = "tx";
inline constexpr std::string_view KEY_BLOCKED = "blocked";
inline constexpr std::string_view KEY_IPV6_GUARD = "ipv6_guard";
inline constexpr std::string_view KEY_ADS_BLOCKED = "ads_blocked";

}  // namespace tvx::protocol
