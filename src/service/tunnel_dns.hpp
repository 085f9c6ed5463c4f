#pragma once
// The DNS of the engine's tunnel on Linux, where the engine leaves it alone: once the tunnel is
// up the system's resolver is pointed at the DNS proxy (ad blocking) or at the servers pushed in
// this run; it is undone when the run ends, however it ends. The resolver is set on a thread of
// its own from the moment the adapter opens, beside the rule set's permit of it, and the tunnel
// counts as up only once that is done. (Port 53 kept inside the tunnel, "block-outside-dns", is
// the rule set's: service/tunnel.)
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "platform/dns.hpp"
#include "service/dnsproxy.hpp"

namespace tvx::service {

struct TunnelDnsRun {
  std::uint64_t run = 0;               // the engine run allowed to change anything; 0: none
  std::string proxy_address;           // the DNS proxy serving it, empty when none runs
  std::vector<SocketAddress> pushed;   // the servers pushed in this run
  std::optional<std::string> alias;    // its tunnel adapter, once opened
  std::optional<platform::AppliedDns> applied;
  // What the apply still under way was given, and its outcome once it ends.
  std::optional<std::future<std::expected<platform::AppliedDns, std::string>>> pending;
  std::string pending_alias;
  std::vector<std::string> pending_servers;
};

struct TunnelDns {
  std::optional<platform::DnsPlace> place;  // none: the system's DNS is never touched (tests)
  std::function<void(std::string_view)> log;
  Guarded<TunnelDnsRun> state;
};

// A new engine run; whatever an earlier one left is undone first.
void begin_tunnel_dns(TunnelDns& dns, std::uint64_t run, std::string proxy_address);
// One line of the engine's output for `run`: the pushed servers, the adapter (the resolver's
// change starts), the tunnel up (it is waited for). Gives what failed when the tunnel came up
// but the resolver could not be pointed into it (what the attempt wrote is gone again; the
// system's DNS stays as it was).
std::optional<std::string> tunnel_dns_line(TunnelDns& dns, std::uint64_t run, std::string_view line);
// The run ended (its output ended, or it was stopped): everything it applied is undone.
// `run` 0 ends whichever run is current.
void end_tunnel_dns(TunnelDns& dns, std::uint64_t run = 0);
// At service start: what an earlier service left behind, undone.
void recover_tunnel_dns(TunnelDns& dns);

}  // namespace tvx::service
