#pragma once
// The system's DNS while a tunnel is up: what the Windows engine does with the DNS servers of its
// adapter. Where systemd-resolved runs (its name on the system bus), the tunnel link gets the
// servers and the routing domain "~." as the default route; elsewhere /etc/resolv.conf is
// replaced, its previous file kept beside it until it is put back.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tvx::platform {

inline constexpr std::string_view kResolvedName = "org.freedesktop.resolve1";

// Where the system's resolver is reached. Production uses the defaults; tests place their own.
struct DnsPlace {
  std::string bus_address;  // empty: the system bus
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  // The link set on the resolver, kept so that a start after a crash can revert it.
  std::filesystem::path resolved_record;
};

// The previous file, kept beside resolv.conf while ours is in place.
std::filesystem::path resolv_conf_backup(const std::filesystem::path& resolv_conf);

enum class DnsBackend { Resolved, ResolvConf };

// What an apply changed, so that exactly that is undone.
struct AppliedDns {
  DnsBackend backend = DnsBackend::ResolvConf;
  int ifindex = 0;
  std::string link;
  bool operator==(const AppliedDns&) const = default;
};

// True when systemd-resolved owns its name on the bus; an error when the bus cannot be reached.
std::expected<bool, std::string> resolved_running(const std::string& bus_address);

// The resolver's backends. `servers` are numeric IPv4 or IPv6 addresses; `link` is the tunnel's
// interface. Applying again replaces what the earlier apply set.
std::expected<AppliedDns, std::string> resolved_apply(const DnsPlace& place, const std::string& link,
                                                      const std::vector<std::string>& servers);
std::expected<void, std::string> resolved_revert(const DnsPlace& place, const AppliedDns& applied);
std::expected<AppliedDns, std::string> resolv_conf_apply(const DnsPlace& place, const std::string& link,
                                                         const std::vector<std::string>& servers);
// Puts the previous file back, byte for byte (the same file, moved back). When someone else
// replaced our file meanwhile, theirs stays and the kept one is dropped.
std::expected<void, std::string> resolv_conf_restore(const DnsPlace& place);

// systemd-resolved when it runs, else resolv.conf.
std::expected<AppliedDns, std::string> apply_tunnel_dns(const DnsPlace& place, const std::string& link,
                                                        const std::vector<std::string>& servers);
std::expected<void, std::string> restore_tunnel_dns(const DnsPlace& place, const AppliedDns& applied);

// At start: undoes what an earlier run left in place when it ended without cleaning up (the file
// kept beside resolv.conf, the recorded resolver link). Gives what failed, one text each.
std::vector<std::string> recover_tunnel_dns(const DnsPlace& place);

}  // namespace tvx::platform
