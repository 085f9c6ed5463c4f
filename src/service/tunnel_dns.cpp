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

// The outcome of the apply under way, if any, taken in: what it set is then what an undo undoes.
std::optional<std::string> settle(TunnelDns& dns, TunnelDnsRun& s) {
  if (!s.pending) return std::nullopt;
  auto applied = s.pending->get();
  s.pending.reset();
  if (!applied) {
    log_to(dns, "dns: ", applied.error());
    return applied.error();
  }
  s.applied = *applied;
  return std::nullopt;
}

void undo(TunnelDns& dns, TunnelDnsRun& s) {
  (void)settle(dns, s);
  if (s.applied && dns.place) {
    if (auto restored = platform::restore_tunnel_dns(*dns.place, *s.applied); !restored) log_to(dns, "dns: ", restored.error());
  }
  s.applied.reset();
}

// The servers the resolver is pointed at: the proxy, else the pushed ones; none leaves the
// system's settings alone.
std::vector<std::string> servers_of(const TunnelDnsRun& s) {
  if (!s.proxy_address.empty()) return {s.proxy_address};
  std::vector<std::string> servers;
  for (const auto& a : s.pushed) servers.push_back(address_text(a));
  return servers;
}

// Starts pointing the resolver into the tunnel, off the caller's thread; an earlier apply of
// this run is taken in first, so that applies follow one another as they were asked.
void start_apply(TunnelDns& dns, TunnelDnsRun& s) {
  if (!dns.place || !s.alias) return;
  auto servers = servers_of(s);
  if (servers.empty()) return;
  (void)settle(dns, s);
  s.pending_alias = *s.alias;
  s.pending_servers = servers;
  // Where no thread can be made, it runs when it is waited for, as before the tunnel is up.
  s.pending = std::async(std::launch::async | std::launch::deferred,
                         [place = *dns.place, alias = *s.alias, servers = std::move(servers)] {
                           return platform::apply_tunnel_dns(place, alias, servers);
                         });
}

// Once the tunnel is up: what failed, when the resolver could not be pointed into it. An apply
// started for other servers or another adapter than those now known is made again.
std::optional<std::string> finish_apply(TunnelDns& dns, TunnelDnsRun& s) {
  if (!dns.place || !s.alias) return std::nullopt;
  auto servers = servers_of(s);
  if (servers.empty()) return settle(dns, s);
  if (!s.pending || s.pending_alias != *s.alias || s.pending_servers != servers) start_apply(dns, s);
  return settle(dns, s);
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
  if (alias) {
    // The adapter is open: the resolver is set while the rule set lets it through.
    s->alias = *alias;
    start_apply(dns, *s);
  }
  // Also after a restart inside the run: the adapter may be a new one.
  if (line.find("Initialization Sequence Completed") != std::string_view::npos) return finish_apply(dns, *s);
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
