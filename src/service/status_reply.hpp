#pragma once
// The status reply most requests end with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/reply.hpp"
#include "service/context.hpp"

namespace tvx::service {

struct TrafficCounters {
  std::uint64_t rx = 0;  // "TUN/TAP write bytes,": received through the tunnel
  std::uint64_t tx = 0;  // "TUN/TAP read bytes,": sent through the tunnel
};

// The counters of the engine's status.txt: both labels required, the last line of each decides.
std::optional<TrafficCounters> read_traffic_counters(std::string_view text);

// State, counters (only while connected), rule-set flags and the blocked-query count, read
// under the status, firewall and ads_counter locks, taken in that order.
protocol::Reply build_status_reply(ServiceContext& ctx);

// Records a failed engine start and answers with the status.
protocol::Reply set_engine_failed(ServiceContext& ctx, std::string_view error, std::string_view message);

}  // namespace tvx::service
