#pragma once
// The service's answer on its pipe: written by the service, read by the application.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "protocol/keys.hpp"

namespace tvx::protocol {

struct Reply {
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
  bool operator==(const Reply&) const = default;
};

// "ok" false, "disconnected", "bad_request", whatever the real state.
Reply bad_request_reply();

// Compact JSON in field order, with one line feed.
std::string write_reply(const Reply& reply);

// A reply as the application reads it: any JSON value, a member of another kind (or any member of
// a value that is no object) read as missing. A missing "ok" or flag is false, a missing "state"
// the empty text, a missing count 0; the counters only when both are there.
Reply read_reply(const json::OrderedJson& value);

// The bytes of a reply as read to the end: valid UTF-8, white space trimmed, one JSON value.
std::expected<Reply, std::string> parse_reply(std::string_view bytes);

}  // namespace tvx::protocol
