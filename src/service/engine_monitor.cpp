#include "service/engine_monitor.hpp"

#include <asio/posix/stream_descriptor.hpp>

#include "base/text.hpp"
#include "service/tunnel_dns.hpp"

namespace tvx::service {
namespace {

constexpr std::size_t READ_BUFFER = 8192;
// A line longer than this is taken as a line of its own at that length, so that output without
// line feeds cannot grow the service's memory without end.
constexpr std::size_t LONGEST_LINE = 1 << 20;
constexpr std::size_t MESSAGE_LENGTH = 240;
constexpr std::string_view kDnsNotSet = "system DNS not set: ";

bool contains(std::string_view line, std::string_view what) { return line.find(what) != std::string_view::npos; }

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string_view first_scalars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < s.size() && count < n; ++count) {
    std::size_t len = 1;
    text::decode_at(s, pos, len);
    pos += len;
  }
  return s.substr(0, pos);
}

}  // namespace

std::vector<SocketAddress> pushed_dns_servers(std::string_view line) {
  std::vector<SocketAddress> servers;
  std::size_t start = 0;
  while (start <= line.size()) {
    auto end = line.find_first_of(",'", start);
    auto piece = text::trim(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (piece.starts_with("dhcp-option DNS ")) {
      auto ip = text::trim(piece.substr(16));
      if (auto addr = make_socket_address(ip, 53)) {
        bool v4_loop_or_any = !addr->v6 && (addr->ip[0] == 127 || to_string(*addr) == "0.0.0.0:53");
        bool v6_loop_or_any = addr->v6 && (to_string(*addr) == "[::1]:53" || to_string(*addr) == "[::]:53");
        if (!v4_loop_or_any && !v6_loop_or_any) servers.push_back(*addr);
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return servers;
}

// The engine's own announcement starts its line (timestamps are off): one word naming the
// driver, then " device [". Server text never stands there: the engine prints it behind a prefix
// of its own ("PUSH: Received control message: '...", a certificate's name after "VERIFY").
std::optional<std::string> windows_adapter_alias(std::string_view line) {
  constexpr std::string_view OPENED = "] opened";
  constexpr std::string_view DEVICE = " device [";
  std::size_t end = line.ends_with(OPENED) ? line.size() - OPENED.size() : line.find(OPENED);
  if (end == std::string_view::npos) return std::nullopt;
  auto head = line.substr(0, end);
  auto start = head.find(DEVICE);
  if (start == std::string_view::npos || start == 0) return std::nullopt;
  auto driver = head.substr(0, start);
  bool one_word = std::none_of(driver.begin(), driver.end(), [](char c) {
    return c == ' ' || c == '\t' || c == ':' || c == ',' || c == '\'' || c == '[' || c == '=';
  });
  if (!one_word) return std::nullopt;
  auto alias = head.substr(start + DEVICE.size());
  if (alias.empty()) return std::nullopt;
  return std::string(alias);
}

// "TUN/TAP device NAME opened", the whole line.
std::optional<std::string> linux_adapter_alias(std::string_view line) {
  constexpr std::string_view DEVICE = "TUN/TAP device ";
  constexpr std::string_view OPENED = " opened";
  if (!line.starts_with(DEVICE) || !line.ends_with(OPENED) || line.size() <= DEVICE.size() + OPENED.size())
    return std::nullopt;
  auto name = line.substr(DEVICE.size(), line.size() - DEVICE.size() - OPENED.size());
  if (text::split_white_space(name).size() != 1 || name != text::trim(name)) return std::nullopt;
  return std::string(name);
}

void apply_state_rules(EngineStatus& s, std::string_view line) {
  if (contains(line, "Initialization Sequence Completed")) {
    s.state = "connected";
    s.error.reset();
    s.connected = true;
  } else if (contains(line, "AUTH_FAILED")) {
    s.error = "auth_failed";
  } else if (contains(line, "TAP-Windows adapter") || contains(line, "Cannot open TUN/TAP") ||
             contains(line, "no usable") || contains(line, "ovpn-dco device")) {
    if (s.state != "connected") s.error = "no_adapter";
  } else if (contains(line, "Restart pause") || contains(line, "SIGUSR1")) {
    if (s.state == "connected") s.state = "connecting";
  }
}

void apply_message_rule(EngineStatus& s, std::string_view line) {
  auto lower = text::to_lower_ascii(line);
  if (contains(lower, "error") || contains(lower, "failed") || contains(lower, "exiting")) {
    s.message = std::string(first_scalars(line, MESSAGE_LENGTH));
  }
}

void settle_end_of_output(EngineStatus& s, Tunnel& tunnel) {
  report(tunnel, tunnel_event::OutputEnded{s.connected});
  if (tunnel.state != TunnelState::Dropped) s.connected = false;
  s.dns_active = false;
  if (s.state == "connected") {
    s.state = "disconnected";
    s.error = "dropped";
  } else {
    s.state = "failed";
    if (!s.error) s.error = "failed";
  }
}

void handle_engine_line(const MonitorShared& shared, std::uint64_t generation, std::string_view line,
                        const std::optional<std::string>& dns_failure) {
  if (shared.engine_log) shared.engine_log(line);
  auto status = shared.status->lock();
  if (status->generation != generation) return;  // a later connect or a stop has taken over

  if (contains(line, "PUSH_REPLY")) {
    if (auto servers = pushed_dns_servers(line); !servers.empty()) {
      std::lock_guard lock(shared.upstreams->mutex);
      shared.upstreams->list = std::move(servers);
    }
  }
  auto alias = windows_adapter_alias(line);
  bool linux_dialect = !alias;
  if (linux_dialect) alias = linux_adapter_alias(line);
  // A Linux tun device gets a new interface index each time it is opened, under the same name.
  if (alias) report(*shared.tunnel->lock(), tunnel_event::AdapterOpened{std::move(*alias), linux_dialect});
  auto before = status->state;
  apply_state_rules(*status, line);
  if (status->state != before) {
    if (status->state == "connected") report(*shared.tunnel->lock(), tunnel_event::Up{});
    else if (status->state == "connecting") report(*shared.tunnel->lock(), tunnel_event::Restarting{});
  }
  apply_message_rule(*status, line);
  if (dns_failure) {
    const std::string message = std::string(kDnsNotSet) + *dns_failure;
    status->message = std::string(first_scalars(message, MESSAGE_LENGTH));
  }
}

async::Task<void> monitor_engine(UniqueFd pipe, bool is_stdout, std::uint64_t generation,
                                 MonitorShared shared) {
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, pipe.release());
  std::vector<char> buffer(READ_BUFFER);
  std::string pending;
  // Output that is not valid UTF-8 is read on, decoded lossily: the engine still runs.
  auto emit = [&](std::string_view raw) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string lossy;
    if (!text::is_valid_utf8(raw)) raw = lossy = text::utf8_lossy(raw);
    // The system's DNS first: once the state says "connected", names already go through the tunnel.
    std::optional<std::string> dns_failure;
    if (shared.tunnel_dns) dns_failure = tunnel_dns_line(*shared.tunnel_dns, generation, raw);
    handle_engine_line(shared, generation, raw, dns_failure);
  };
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
    pending.append(buffer.data(), n);
    std::size_t start = 0;
    for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n', start)) {
      emit(std::string_view(pending).substr(start, lf - start));
      start = lf + 1;
    }
    pending.erase(0, start);
    while (pending.size() >= LONGEST_LINE) {
      emit(std::string_view(pending).substr(0, LONGEST_LINE));
      pending.erase(0, LONGEST_LINE);
    }
    if (ec) break;  // the end of the output, or a failed read (interrupted reads are retried)
  }
  if (!pending.empty()) emit(pending);  // the last piece is a line even without a line feed
  if (!is_stdout) co_return;

  {
    auto status = shared.status->lock();
    if (status->generation != generation) co_return;
    settle_end_of_output(*status, *shared.tunnel->lock());
  }
  if (shared.tunnel_dns) end_tunnel_dns(*shared.tunnel_dns, generation);
}

}  // namespace tvx::service
