#pragma once
// The update and launch commands: how this process was started, and whether the backend offers
// a newer release. Both always answer with a JSON object (keys sorted), never an error.
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace tvx::client {

inline constexpr std::string_view kRunningVersion = TUNVEXOR_VERSION;

// {"reconnect", "updated", "version"}: whether an argument is exactly "--reconnect" or
// "--updated" (the service adds them when it reopens the application after an update).
json::Json launch_flags(const std::vector<std::string>& args);

// This process's arguments, the program path included (empty when they cannot be read).
std::vector<std::string> process_arguments();

// A release the backend offers.
struct ReleaseOffer {
  std::string version;
  json::OrderedJson notes;  // as the manifest has them; null when it has none
};

// {"available": null or {"notes", "version"}, "current"}.
json::Json update_check_reply(const std::optional<ReleaseOffer>& newer);

}  // namespace tvx::client
