#include "protocol/reply.hpp"

#include "base/text.hpp"

namespace tvx::protocol {
namespace {

using json::OrderedJson;

OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

bool flag(const OrderedJson& value, std::string_view key) { return json::bool_member(value, key).value_or(false); }

}  // namespace

Reply bad_request_reply() {
  Reply r;
  r.ok = false;
  r.error = "bad_request";
  return r;
}

std::string write_reply(const Reply& r) {
  OrderedJson o;
  o[KEY_OK] = r.ok;
  o[KEY_STATE] = r.state;
  o[KEY_ERROR] = text_or_null(r.error);
  o[KEY_MESSAGE] = text_or_null(r.message);
  if (r.rx && r.tx) {
    o[KEY_RX] = *r.rx;
    o[KEY_TX] = *r.tx;
  }
  o[KEY_BLOCKED] = r.blocked;
  o[KEY_KILL_SWITCH] = r.kill_switch;
  o[KEY_IPV6_GUARD] = r.ipv6_guard;
  o[KEY_BLOCK_ADS] = r.block_ads;
  o[KEY_ADS_BLOCKED] = r.ads_blocked;
  return json::write_compact(o) + "\n";
}

Reply read_reply(const OrderedJson& value) {
  Reply r{
      .ok = flag(value, KEY_OK),
      .state = json::string_member(value, KEY_STATE).value_or(""),
      .error = json::string_member(value, KEY_ERROR),
      .message = json::string_member(value, KEY_MESSAGE),
      .rx = json::u64_member(value, KEY_RX),
      .tx = json::u64_member(value, KEY_TX),
      .blocked = flag(value, KEY_BLOCKED),
      .kill_switch = flag(value, KEY_KILL_SWITCH),
      .ipv6_guard = flag(value, KEY_IPV6_GUARD),
      .block_ads = flag(value, KEY_BLOCK_ADS),
      .ads_blocked = json::u64_member(value, KEY_ADS_BLOCKED).value_or(0),
  };
  if (!r.rx || !r.tx) r.rx = r.tx = std::nullopt;
  return r;
}

std::expected<Reply, std::string> parse_reply(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return std::unexpected("the service's reply is not valid UTF-8");
  auto value = json::read_strict(text::trim(bytes));
  if (!value) return std::unexpected("the service's reply is not JSON: " + value.error());
  return read_reply(*value);
}

}  // namespace tvx::protocol
