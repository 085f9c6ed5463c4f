/*
 * Assembles the status reply from the shared context: the connection state, the rule set in force,
 * the blocked-query counter and, while connected, the byte counts found in status.txt. A failed
 * engine start is written into the shared status first and then answered through the same
 * function, so the reply shows the failure just stored.
 */
#include "service/status_reply.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/text.hpp"

namespace tvx::service {
namespace {

// An unsigned 64-bit decimal: an optional "+", then digits only, no overflow.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be consumed: "+12" gives 12, while "", "+", "12x" and a value past 64 bits
  // give none.
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::optional<TrafficCounters> read_traffic_counters(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  std::optional<std::uint64_t> rx, tx;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    auto line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // A last line without a line feed still counts, and then ends the loop.
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // For each label the last line decides, also when its count does not parse.
    if (line.starts_with("TUN/TAP write bytes,")) rx = parse_count(text::trim(line.substr(20)));
    else if (line.starts_with("TUN/TAP read bytes,")) tx = parse_count(text::trim(line.substr(19)));
  }
  if (!rx || !tx) return std::nullopt;
  return TrafficCounters{*rx, *tx};
}

protocol::Reply build_status_reply(ServiceContext& ctx) {
  protocol::Reply r;
  // Held to the end, so state, error and message belong to one moment.
  auto status = ctx.status->lock();
  r.state = status->state.empty() ? "disconnected" : status->state;
  if (status->state == "connected") {
    auto dir = ctx.setup.work_dir();
    auto text = dir ? read_file(*dir / "status.txt") : std::nullopt;
    // A file that cannot be opened or lacks a count leaves both counters unset; the rest of the
    // reply is built as usual.
    if (auto counters = text ? read_traffic_counters(*text) : std::nullopt) {
      r.rx = counters->rx;
      r.tx = counters->tx;
    }
  }
  {
    auto tunnel = ctx.tunnel->lock();
    r.kill_switch = tunnel->rule_set && tunnel->rule_set->kill_switch;
    r.ipv6_guard = tunnel->rule_set.has_value();
    // True when the kill switch stands with no tunnel up or coming: "failed" with the switch set
    // gives true, "connecting" gives false.
    r.blocked = r.kill_switch && r.state != "connected" && r.state != "connecting";
    r.block_ads = status->dns_active && status->state == "connected";
    std::lock_guard counter(ctx.ads_counter.mutex);
    r.ads_blocked = ctx.ads_counter.counter ? ctx.ads_counter.counter->load() : 0;
  }
  r.error = status->error;
  r.message = status->message;
  return r;
}

protocol::Reply set_engine_failed(ServiceContext& ctx, std::string_view error, std::string_view message) {
  {
    // Released before the call below, which locks the status again.
    auto status = ctx.status->lock();
    status->state = "failed";
    status->error = std::string(error);
    status->message = std::string(message);
  }
  return build_status_reply(ctx);
}

}  // namespace tvx::service
