#pragma once
// The protection choices as saved and as the service applies them right now.
#include <expected>
#include <functional>
#include <optional>

#include "base/async.hpp"
#include "base/json.hpp"
#include "client/errors.hpp"
#include "client/service_client.hpp"
#include "client/state.hpp"

namespace tvx::client {

// The service's live flags as the page receives them ("blocked", "killSwitch", "ipv6Guard",
// "blockAds", "adsBlocked"), or none when the service did not answer. Blocks (a pipe exchange);
// production: protection_status_json of query_protection_status.
using LiveProtectionQuery = std::function<std::optional<json::OrderedJson>()>;

// The production query: the service's status over its pipe.
LiveProtectionQuery live_protection_query(ServicePipe pipe = {});

struct ProtectionState {
  bool kill_switch = true;  // an unset choice counts as on
  bool block_ads = false;
  std::optional<json::OrderedJson> active;
  bool operator==(const ProtectionState&) const = default;
};

// "killSwitch", "blockAds", "active" (null when the service did not answer).
json::OrderedJson protection_state_json(const ProtectionState& p);

// The saved choices, read under the settings lock, with the service's live flags.
ProtectionState protection_state(AppState& state, std::optional<json::OrderedJson> active);

// Asks the service (on the blocking pool) first, then reads the saved choices. Fails only when
// the blocking task itself fails: "Internal error: " and its text, no code.
async::Task<std::expected<ProtectionState, CommandError>> read_protection(AppState& state, asio::thread_pool& pool,
                                                                         LiveProtectionQuery query);

}  // namespace tvx::client
