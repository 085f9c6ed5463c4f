#pragma once
// A request on the service pipe: one JSON object tagged by "cmd".
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tvx::service {

struct Ping {};
struct Status {};
struct Disconnect {};
struct Connect {
  std::string config;
  std::string username;
  std::string password;
  bool kill_switch = false;
  bool block_ads = false;
};
struct Protect {
  bool kill_switch = false;
};
struct Update {};

using Request = std::variant<Ping, Status, Disconnect, Connect, Protect, Update>;

// Parses the trimmed request text; none when it is not a valid request. "cmd" may stand
// anywhere, unknown keys are ignored, a known key given twice, a missing required field or a
// value of another type (null included) makes the request invalid.
std::optional<Request> parse_request(std::string_view text);

}  // namespace tvx::service
