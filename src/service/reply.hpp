#pragma once
// The service's answer on its pipe and the status reply most requests end with.
#include <cstdint>
#include <optional>
#include <string>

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

ServiceReply build_status_reply(ServiceContext& ctx);

// Records a failed engine start and answers with the status.
ServiceReply set_engine_failed(ServiceContext& ctx, std::string_view error, std::string_view message);

}  // namespace tvx::service
