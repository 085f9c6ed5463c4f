#pragma once
// The service's answer on its pipe and the status reply most requests end with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/context.hpp"

namespace tvx::service {

struct ServiceReply {
  bool ok = true;
  std::string state = "disconnected";
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::optional<std::uint64_t> rx;  // rx and tx: both or neither
  std::optional<std::uint64_t> tx;
  bool blocked = false;
  bool kill_switch = false;
  bool ipv6_guard = false;
  bool block_ads = false;
  std::uint64_t ads_blocked = 0;
};

// "ok" false, "disconnected", "bad_request", whatever the real state.
ServiceReply bad_request_reply();

// Compact JSON in field order, with one line feed.
std::string encode_reply(const ServiceReply& reply);

struct TrafficCounters {
  std::uint64_t rx = 0;  // "TUN/TAP write bytes,": received through the tunnel
  std::uint64_t tx = 0;  // "TUN/TAP read bytes,": sent through the tunnel
};

// The counters of the engine's status.txt: both labels required, the last line of each decides.
std::optional<TrafficCounters> read_traffic_counters(std::string_view text);

// State, counters (only while connected), rule-set flags and the blocked-query count, read
// under the status, firewall and ads_counter locks, taken in that order.
ServiceReply build_status_reply(ServiceContext& ctx);

// Records a failed engine start and answers with the status.
ServiceReply set_engine_failed(ServiceContext& ctx, std::string_view error, std::string_view message);

}  // namespace tvx::service
