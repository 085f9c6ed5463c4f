/*
 * Turns a Request into one JSON line and back. Writing visits the variant, takes the fields from
 * the members_of overload for that kind, adds the command word and dumps the object. Reading
 * parses the text while noting repeated top-level keys, picks the kind by its command word, and
 * then checks the repeats and types that matter to that kind. The field readers report trouble
 * through a shared `ok`, which is tested before a request is returned.
 */
#include "protocol/request.hpp"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <vector>

#include "base/json.hpp"

namespace tvx::protocol {
namespace {

using json::OrderedJson;

struct Fields {
  const OrderedJson& object;

  // Clears `ok` when there is no string to read and never sets it back, so several reads can be
  // checked once at the end.
  std::optional<std::string> text(std::string_view key, bool& ok) const {
    auto s = json::string_member(object, key);
    if (!s) ok = false;
    return s;
  }

  // Missing reads as `fallback`; present must be a boolean.
  bool flag(std::string_view key, bool fallback, bool& ok, bool required = false) const {
    const auto* m = json::member(object, key);
    if (!m) {
      if (required) ok = false;
      return fallback;
    }
    auto b = json::as_bool(*m);
    if (!b) ok = false;
    // After a wrong type the fallback is only a filler: `ok` is already false and the caller drops
    // the request.
    return b.value_or(fallback);
  }
};

bool repeats_any(const std::vector<std::string>& repeats, std::initializer_list<std::string_view> keys) {
  return std::any_of(repeats.begin(), repeats.end(), [&](const std::string& r) {
    return std::find(keys.begin(), keys.end(), r) != keys.end();
  });
}

json::Json members_of(const Connect& c) {
  return {{KEY_CONFIG, c.config},
          {KEY_USERNAME, c.username},
          {KEY_PASSWORD, c.password},
          {KEY_KILL_SWITCH, c.kill_switch},
          {KEY_BLOCK_ADS, c.block_ads}};
}

json::Json members_of(const Protect& p) { return {{KEY_KILL_SWITCH, p.kill_switch}}; }

// The kinds that carry nothing but their word.
template <class Kind>
json::Json members_of(const Kind&) {
  // Connect and Protect have non-template overloads, which win over this one. A new kind with
  // fields but no overload of its own would land here and be written without them.
  return json::Json::object();
}

// The keys some kind of request reads; any other member is skipped unstored, as a line may hold
// as many as fit in it.
const json::Shape kRequestKeys{{{KEY_CMD, nullptr},
                                {KEY_CONFIG, nullptr},
                                {KEY_USERNAME, nullptr},
                                {KEY_PASSWORD, nullptr},
                                {KEY_KILL_SWITCH, nullptr},
                                {KEY_BLOCK_ADS, nullptr}}};

}  // namespace

std::expected<std::string, std::string> write_request(const Request& request) {
  json::Json object = std::visit(
      [](const auto& kind) {
        json::Json members = members_of(kind);
        members[KEY_CMD] = kind.cmd;
        return members;
      },
      request);
  std::string line;
  try {
    // The strict handler makes dump throw on invalid UTF-8 instead of replacing or dropping bytes.
    // Line feeds inside strings are escaped, so the only raw one is that appended below.
    line = object.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (const std::exception& ex) {
    return std::unexpected(ex.what());
  }
  line.push_back('\n');
  return line;
}

std::optional<Request> parse_request(std::string_view text) {
  std::vector<std::string> repeats;
  // Repeats are only collected here, since whether one matters depends on the kind, which is not
  // known until "cmd" is read.
  auto value = json::read_strict(text, {.shape = &kRequestKeys, .top_level_repeats = &repeats});
  if (!value || !value->is_object()) return std::nullopt;
  auto cmd = json::string_member(*value, KEY_CMD);
  if (!cmd) return std::nullopt;
  Fields f{*value};
  bool ok = true;

  // These kinds read nothing but their word, so a mistyped or repeated "kill_switch" beside it
  // does not matter.
  if (*cmd == Ping::cmd || *cmd == Status::cmd || *cmd == Disconnect::cmd || *cmd == Update::cmd) {
    if (repeats_any(repeats, {KEY_CMD})) return std::nullopt;
    if (*cmd == Ping::cmd) return Ping{};
    if (*cmd == Status::cmd) return Status{};
    if (*cmd == Disconnect::cmd) return Disconnect{};
    return Update{};
  }
  if (*cmd == Connect::cmd) {
    if (repeats_any(repeats, {KEY_CMD, KEY_CONFIG, KEY_USERNAME, KEY_PASSWORD, KEY_KILL_SWITCH, KEY_BLOCK_ADS})) {
      return std::nullopt;
    }
    Connect c;
    auto config = f.text(KEY_CONFIG, ok);
    auto username = f.text(KEY_USERNAME, ok);
    auto password = f.text(KEY_PASSWORD, ok);
    c.kill_switch = f.flag(KEY_KILL_SWITCH, false, ok);
    c.block_ads = f.flag(KEY_BLOCK_ADS, false, ok);
    if (!ok) return std::nullopt;
    // The three optionals hold values here: an empty one has cleared `ok` and returned above.
    c.config = std::move(*config);
    c.username = std::move(*username);
    c.password = std::move(*password);
    return c;
  }
  if (*cmd == Protect::cmd) {
    if (repeats_any(repeats, {KEY_CMD, KEY_KILL_SWITCH})) return std::nullopt;
    // Required, unlike in Connect: a missing switch would otherwise read as an order to turn it
    // off.
    Protect p{.kill_switch = f.flag(KEY_KILL_SWITCH, false, ok, true)};
    if (!ok) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

}  // namespace tvx::protocol
