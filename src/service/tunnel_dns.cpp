#include "service/tunnel_dns.hpp"

#include "service/engine_monitor.hpp"

namespace tvx::service {
namespace {

void log_to(const TunnelDns& dns, std::string_view prefix, const std::string& text) {
  if (dns.log) dns.log(std::string(prefix) + text);
}

std::string address_text(const SocketAddress& a) {
  auto text = to_string(a);  // "10.8.0.1:53", "[fd00::1]:53"
  text.erase(text.rfind(':'));
  if (a.v6) text = text.substr(1, text.size() - 2);
  return text;
}

void undo(TunnelDns& dns, TunnelDnsRun& s) {
  if (s.applied && dns.place) {
    if (auto restored = platform::restore_tunnel_dns(*dns.place, *s.applied); !restored) log_to(dns, "dns: ", restored.error());
  }
  s.applied.reset();
}

// What failed, when the resolver could not be pointed into the tunnel.
std::optional<std::string> apply(TunnelDns& dns, TunnelDnsRun& s) {
  if (!dns.place || !s.alias) return std::nullopt;
  std::vector<std::string> servers;
  if (!s.proxy_address.empty()) {
    servers.push_back(s.proxy_address);
  } else {
    for (const auto& a : s.pushed) servers.push_back(address_text(a));
  }
  if (servers.empty()) return std::nullopt;  // nothing pushed: the system's settings stay
  auto applied = platform::apply_tunnel_dns(*dns.place, *s.alias, servers);
  if (!applied) {
    log_to(dns, "dns: ", applied.error());
    return applied.error();
  }
  s.applied = *applied;
  return std::nullopt;
}

}  // namespace

void begin_tunnel_dns(TunnelDns& dns, std::uint64_t run, std::string proxy_address) {
  auto s = dns.state.lock();
  undo(dns, *s);
  *s = TunnelDnsRun{.run = run, .proxy_address = std::move(proxy_address)};
}

std::optional<std::string> tunnel_dns_line(TunnelDns& dns, std::uint64_t run, std::string_view line) {
  auto s = dns.state.lock();
  if (s->run == 0 || s->run != run) return std::nullopt;
  if (line.find("PUSH_REPLY") != std::string_view::npos) {
    if (auto servers = pushed_dns_servers(line); !servers.empty()) s->pushed = std::move(servers);
  }
  auto alias = windows_adapter_alias(line);
  if (!alias) alias = linux_adapter_alias(line);
  if (alias) s->alias = *alias;
  // Also after a restart inside the run: the adapter may be a new one.
  if (line.find("Initialization Sequence Completed") != std::string_view::npos) return apply(dns, *s);
  return std::nullopt;
}

void end_tunnel_dns(TunnelDns& dns, std::uint64_t run) {
  auto s = dns.state.lock();
  if (run != 0 && s->run != run) return;
  undo(dns, *s);
  *s = TunnelDnsRun{};
}

void recover_tunnel_dns(TunnelDns& dns) {
  if (!dns.place) return;
  for (const auto& failure : platform::recover_tunnel_dns(*dns.place)) log_to(dns, "dns: ", failure);
}

}  // namespace tvx::service
