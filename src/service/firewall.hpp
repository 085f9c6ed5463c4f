#pragma once
// The firewall rule set: one dynamic filtering session with one sublayer and the filters of
// the IPv6 guard, the kill switch, the DNS block and the tunnel permit.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/filter_engine.hpp"

namespace tvx::service {

inline constexpr std::string_view kFirewallName = "Tunvexor";
// The fixed sublayer key {6A0F3C52-91D4-4E7B-8B2E-4F1C9D7A2E61}; see `sublayer_key_for`.
inline constexpr platform::Guid kSublayerKey{{0x6a, 0x0f, 0x3c, 0x52, 0x91, 0xd4, 0x4e, 0x7b,
                                              0x8b, 0x2e, 0x4f, 0x1c, 0x9d, 0x7a, 0x2e, 0x61}};
inline constexpr std::uint16_t kSublayerWeight = 0xffff;

inline constexpr std::string_view kFilterLoopback = "Tunvexor: loopback";
inline constexpr std::string_view kFilterDns = "Tunvexor: DNS only through the VPN";
inline constexpr std::string_view kFilterEngine = "Tunvexor: VPN engine";
inline constexpr std::string_view kFilterLocalNetwork = "Tunvexor: local network";
inline constexpr std::string_view kFilterDhcp = "Tunvexor: DHCP";
inline constexpr std::string_view kFilterBlock = "Tunvexor: block outside the VPN";
inline constexpr std::string_view kFilterTunnel = "Tunvexor: VPN tunnel";

// What "block-outside-dns" makes the engine do on Windows, done here by the rule set: a sublayer
// of its own in the set's session (a block in either sublayer wins), where DNS (port 53) leaves
// only through the tunnel adapter, to loopback, or from the engine itself.
struct OutsideDnsBlock {
  platform::Guid sublayer;
  std::vector<std::uint64_t> tunnel_filters;  // its permit of the adapter
};

// Asks for the outside-DNS block; the engine at these paths may still look up its server's name.
struct OutsideDnsRequest {
  std::vector<std::filesystem::path> engine_paths;
};

// A rule set. Dropping it is `remove_firewall`: its session closes and the platform deletes
// every object of it.
struct Firewall {
  std::optional<std::string> tunnel_alias;  // the alias `permit_tunnel` last succeeded for
  std::unique_ptr<platform::FilterSession> engine;
  std::vector<std::uint64_t> tunnel_filters;  // the filters of that permit
  std::optional<OutsideDnsBlock> outside_dns;  // only ever beside a tunnel permit
  bool kill_switch = false;
  bool block_ads = false;
  // Not part of the choices: the sublayer this set's filters go into, and the platform that
  // resolves adapter aliases (it outlives every set).
  platform::Guid sublayer;
  platform::FilterEngine* platform = nullptr;
};

struct FirewallLayer {
  platform::FilterLayer layer;
  bool ipv6 = false;
  bool full_list = false;
  bool operator==(const FirewallLayer&) const = default;
};

// The layers of a set for the two choices, in the order filters are added.
std::vector<FirewallLayer> firewall_layers(bool kill_switch, bool block_ads);

// Sets live side by side while one replaces another, and the platform holds one sublayer per
// key, so every set has a key of its own: the fixed key for serial 0, and for later serials
// the fixed key with its last four bytes XORed with the serial.
platform::Guid sublayer_key_for(std::uint32_t serial);

// The programs the engine filter permits, in order: the engine as `find_openvpn_exe` finds
// it, then the running executable; those not found are left out.
std::vector<std::filesystem::path> firewall_app_paths();

// An adapter the platform knows, ready to be let through.
struct TunnelPermit {
  std::string alias;
  std::uint64_t luid = 0;
};
std::expected<TunnelPermit, std::string> tunnel_permit_for(platform::FilterEngine& platform, std::string_view alias);

// Builds a new set in one transaction; a `permit` and the outside-DNS block for its adapter go
// into the same transaction, so the set never stands without them. Paths whose file information
// cannot be read are left out. It never touches a set already in place: build the new one, then
// drop the old.
std::expected<Firewall, std::string> apply_firewall(platform::FilterEngine& platform,
                                                    bool kill_switch, bool block_ads,
                                                    std::span<const std::filesystem::path> app_paths,
                                                    const std::optional<TunnelPermit>& permit = std::nullopt,
                                                    const std::optional<OutsideDnsRequest>& outside_dns = std::nullopt);

// Lets an adapter alias through in one transaction, and with `outside_dns` keeps DNS inside it
// (nothing when both already hold for that alias); the filters of an earlier permit go in the
// same transaction, so only the adapter named last passes, and so does an outside-DNS block not
// asked for. On failure the set keeps its filters, its earlier alias and its block.
std::expected<void, std::string> permit_tunnel(Firewall& set, std::string_view alias,
                                               const std::optional<OutsideDnsRequest>& outside_dns = std::nullopt);

// Drops the set's outside-DNS block in one transaction; on failure it stays.
std::expected<void, std::string> drop_outside_dns(Firewall& set);

void remove_firewall(Firewall set);

std::expected<void, std::string> add_filter(platform::FilterSession& session,
                                            const platform::Guid& sublayer,
                                            platform::FilterLayer layer,
                                            platform::FilterAction action, std::uint8_t weight,
                                            std::vector<platform::FilterCondition> conditions,
                                            std::uint64_t* id,
                                            std::string_view name);

// Nothing for 0, else "{name} failed: 0x" and the code as eight lower-case hex digits.
std::optional<std::string> wfp_error(std::uint32_t code, std::string_view name);

}  // namespace tvx::service
