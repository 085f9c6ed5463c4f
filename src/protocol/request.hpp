#pragma once
// A request on the service pipe: one JSON object tagged by "cmd", written by the application and
// read by the service.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/keys.hpp"

namespace tvx::protocol {

// Each kind carries its "cmd" word.
struct Ping {
  static constexpr std::string_view cmd = "ping";
  bool operator==(const Ping&) const = default;
};
struct Status {
  static constexpr std::string_view cmd = "status";
  bool operator==(const Status&) const = default;
};
struct Disconnect {
  static constexpr std::string_view cmd = "disconnect";
  bool operator==(const Disconnect&) const = default;
};
struct Connect {
  static constexpr std::string_view cmd = "connect";
  std::string config;
  std::string username;
  std::string password;
  bool kill_switch = false;
  bool block_ads = false;
  bool operator==(const Connect&) const = default;
};
struct Protect {
  static constexpr std::string_view cmd = "protect";
  bool kill_switch = false;
  bool operator==(const Protect&) const = default;
};
struct Update {
  static constexpr std::string_view cmd = "update";
  bool operator==(const Update&) const = default;
};

using Request = std::variant<Ping, Status, Disconnect, Connect, Protect, Update>;

// Compact JSON with the keys sorted, and a line feed. Fails, naming the fault, for a text that is
// not valid UTF-8: it must not reach the service altered.
std::expected<std::string, std::string> write_request(const Request& request);

// Parses the trimmed request text; none when it is not a valid request. "cmd" may stand
// anywhere, unknown keys are ignored, a known key given twice, a missing required field or a
// value of another type (null included) makes the request invalid.
std::optional<Request> parse_request(std::string_view text);

}  // namespace tvx::protocol
