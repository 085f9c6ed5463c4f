#pragma once
// Reads the engine's output line by line: copies each line to engine.log and turns the few
// lines it recognises into changes of the engine state and the pushed DNS servers, and reports
// what the tunnel did to the rule set's owner.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/unique_fd.hpp"
#include "service/context.hpp"

namespace tvx::service {

// The shared parts of the service state that a monitor works on, and where it writes.
struct MonitorShared {
  std::shared_ptr<Guarded<EngineStatus>> status;
  std::shared_ptr<TunnelSlot> tunnel;
  std::shared_ptr<DnsUpstreams> upstreams;
  std::function<void(std::string_view)> engine_log;  // one line, without its line feed
  std::shared_ptr<TunnelDns> tunnel_dns;             // none: the system's DNS is left alone
};

// The DNS servers (port 53) that a PUSH_REPLY line names, loopback and unspecified left out.
std::vector<SocketAddress> pushed_dns_servers(std::string_view line);

// The adapter alias of a Windows engine's "... device [ALIAS] opened" line.
std::optional<std::string> windows_adapter_alias(std::string_view line);
// The adapter of a Linux engine's "TUN/TAP device tun0 opened" line.
std::optional<std::string> linux_adapter_alias(std::string_view line);

// The state rules (first match wins) and the message rule of one line.
void apply_state_rules(EngineStatus& status, std::string_view line);
void apply_message_rule(EngineStatus& status, std::string_view line);

// The end of the engine's standard output for the current run: the tunnel hears of it (its rule
// set stays only when a tunnel had been up with the kill switch on, and `connected` with it); the
// state becomes "disconnected"/"dropped" or "failed".
void settle_end_of_output(EngineStatus& status, Tunnel& tunnel);

// All rules of one line for the monitor of `generation`. `dns_failure`: why the system's DNS
// could not be pointed into the tunnel that this line brought up; it becomes the message, so the
// status does not pass for a tunnel that carries the names too.
void handle_engine_line(const MonitorShared& shared, std::uint64_t generation, std::string_view line,
                        const std::optional<std::string>& dns_failure = std::nullopt);

// Runs until the pipe ends; only the standard-output monitor (`is_stdout`) settles the end.
async::Task<void> monitor_engine(UniqueFd pipe, bool is_stdout, std::uint64_t generation,
                                 MonitorShared shared);

}  // namespace tvx::service
