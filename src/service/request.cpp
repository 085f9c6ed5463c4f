/*
 * Turns the text of one request into a typed variant, or nothing. The JSON is read strictly with
 * its repeated top-level keys collected, "cmd" picks the variant, and only the fields that command
 * knows are then checked. Whether a field is valid therefore depends on the command it comes with.
 */
#include "service/request.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "base/json.hpp"

namespace tvx::service {
namespace {

using json::OrderedJson;

// Reads fields of the parsed object by reference, so the object must outlive it. The readers only
// ever clear `ok`, which lets one check after several reads cover them all.
struct Fields {
  const OrderedJson& object;

  std::optional<std::string> text(const char* key, bool& ok) const {
    auto s = json::string_member(object, key);
    if (!s) ok = false;
    return s;
  }

  // Missing reads as `fallback`; present must be a boolean.
  bool flag(const char* key, bool fallback, bool& ok, bool required = false) const {
    const auto* m = json::member(object, key);
    if (!m) {
      if (required) ok = false;
      return fallback;
    }
    auto b = json::as_bool(*m);
    if (!b) ok = false;
    return b.value_or(fallback);
  }
};

bool repeats_any(const std::vector<std::string>& repeats, std::initializer_list<std::string_view> keys) {
  return std::any_of(repeats.begin(), repeats.end(), [&](const std::string& r) {
    return std::find(keys.begin(), keys.end(), r) != keys.end();
  });
}

}  // namespace

std::optional<Request> parse_request(std::string_view text) {
  std::vector<std::string> repeats;
  auto value = json::read_strict(text, {.top_level_repeats = &repeats});
  if (!value || !value->is_object()) return std::nullopt;
  const auto found = json::string_member(*value, "cmd");
  if (!found) return std::nullopt;
  const std::string& cmd = *found;
  Fields f{*value};
  bool ok = true;

  if (cmd == "ping" || cmd == "status" || cmd == "disconnect" || cmd == "update") {
    // A repeated key counts only if the command knows it: "x" twice passes here, "cmd" twice does
    // not.
    if (repeats_any(repeats, {"cmd"})) return std::nullopt;
    if (cmd == "ping") return Ping{};
    if (cmd == "status") return Status{};
    if (cmd == "disconnect") return Disconnect{};
    return Update{};
  }
  if (cmd == "connect") {
    if (repeats_any(repeats, {"cmd", "config", "username", "password", "kill_switch", "block_ads"})) return std::nullopt;
    Connect c;
    auto config = f.text("config", ok);
    auto username = f.text("username", ok);
    auto password = f.text("password", ok);
    c.kill_switch = f.flag("kill_switch", false, ok);
    c.block_ads = f.flag("block_ads", false, ok);
    // Must come before the moves below: past this check all three optionals hold a string.
    if (!ok) return std::nullopt;
    c.config = std::move(*config);
    c.username = std::move(*username);
    c.password = std::move(*password);
    return c;
  }
  if (cmd == "protect") {
    if (repeats_any(repeats, {"cmd", "kill_switch"})) return std::nullopt;
    // Required here, unlike in connect, where a missing flag reads as false.
    Protect p{f.flag("kill_switch", false, ok, true)};
    if (!ok) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

}  // namespace tvx::service
