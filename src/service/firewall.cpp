/*
 * Builds the Windows Filtering Platform rules that keep traffic inside the tunnel, and changes
 * them as the tunnel comes and goes. A set lives in one filter session held by its Firewall value:
 * apply_firewall opens and fills it, permit_tunnel and drop_outside_dns edit it through the same
 * session, and remove_firewall closes it. Each edit is one transaction, and a standing Firewall's
 * record changes only after the commit, so its filter ids and sublayer keys match what is
 * installed. Failures come back as text.
 */
#include "service/firewall.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>

#include "service/engine_paths.hpp"

namespace tvx::service {

using platform::ConditionField;
using platform::FilterAction;
using platform::FilterCondition;
using platform::FilterLayer;
using platform::MatchType;

namespace {

constexpr std::uint8_t kWeightTunnel = 15;
constexpr std::uint8_t kWeightLoopback = 14;
constexpr std::uint8_t kWeightDns = 13;
constexpr std::uint8_t kWeightPermit = 12;
constexpr std::uint8_t kWeightBlock = 0;

constexpr platform::V4AddrMask kLocalV4[] = {
    {0x0a000000, 0xff000000},  // 10.0.0.0/8
    {0xac100000, 0xfff00000},  // 172.16.0.0/12
    {0xc0a80000, 0xffff0000},  // 192.168.0.0/16
    {0xa9fe0000, 0xffff0000},  // 169.254.0.0/16
    {0xe0000000, 0xf0000000},  // 224.0.0.0/4
    {0xffffffff, 0xffffffff},  // 255.255.255.255
};
constexpr platform::V6AddrMask kLocalV6[] = {
    {{0xfe, 0x80}, 10},  // link-local
    {{0xff, 0x00}, 8},   // multicast
    {{0xfc, 0x00}, 7},   // unique local
};

// Shared by the whole process and atomic, so sets and DNS blocks built at the same time still get
// different sublayer keys.
std::atomic<std::uint32_t> next_serial{0};

std::vector<FilterCondition> local_network(bool ipv6) {
  // Conditions on the same field are alternatives, so one filter with these entries matches an
  // address in any of the ranges.
  std::vector<FilterCondition> out;
  if (ipv6) {
    for (const auto& r : kLocalV6) out.push_back({ConditionField::IpRemoteAddress, MatchType::Equal, r});
  } else {
    for (const auto& r : kLocalV4) out.push_back({ConditionField::IpRemoteAddress, MatchType::Equal, r});
  }
  return out;
}

std::vector<FilterCondition> dhcp(bool ipv6) {
  // Conditions on different fields must all hold: UDP (17), and the client and server ports 68 and
  // 67 for IPv4 or 546 and 547 for IPv6. Local and remote are seen from this machine, so the same
  // three fit the connect and the accept layers.
  return {{ConditionField::IpProtocol, MatchType::Equal, std::uint8_t{17}},
          {ConditionField::IpLocalPort, MatchType::Equal, std::uint16_t(ipv6 ? 546 : 68)},
          {ConditionField::IpRemotePort, MatchType::Equal, std::uint16_t(ipv6 ? 547 : 67)}};
}

bool file_info_readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The application identifiers of the paths whose file information can be read.
std::expected<std::vector<platform::AppId>, std::string> app_ids_of(platform::FilterEngine& platform,
                                                                    std::span<const std::filesystem::path> paths) {
  std::vector<platform::AppId> ids;
  for (const auto& path : paths) {
    // A file that cannot be read is skipped and gets no permit, while a failed identifier lookup
    // fails the whole call. The `*` on wfp_error relies on a non-zero code, as it returns nothing
    // for 0.
    if (!file_info_readable(path)) continue;
    auto id = platform.app_id_from_file_name(path);
    if (!id) return std::unexpected(*wfp_error(id.error(), "FwpmGetAppIdFromFileName0"));
    ids.push_back(std::move(*id));
  }
  return ids;
}

// Runs the filter additions of one transaction; on the first failure aborts it.
template <class Body>
std::expected<void, std::string> in_transaction(platform::FilterSession& session, Body&& body) {
  if (auto e = wfp_error(session.begin_transaction(), "FwpmTransactionBegin0"))
    return std::unexpected(*e);
  if (auto ok = body(); !ok) {
    session.abort_transaction();
    return ok;
  }
  // A failed commit leaves nothing behind; no abort follows it.
  if (auto e = wfp_error(session.commit_transaction(), "FwpmTransactionCommit0"))
    return std::unexpected(*e);
  return {};
}

// The permit of one adapter in `sublayer`, one filter per layer; their ids go to `ids`.
std::expected<void, std::string> add_adapter_permits(platform::FilterSession& s, const platform::Guid& sublayer,
                                                     std::span<const FilterLayer> layers, std::uint64_t luid,
                                                     std::vector<std::uint64_t>& ids) {
  for (auto layer : layers) {
    std::uint64_t id = 0;
    auto ok = add_filter(s, sublayer, layer, FilterAction::Permit, kWeightTunnel,
                         {{ConditionField::IpLocalInterface, MatchType::Equal, luid}}, &id, kFilterTunnel);
    if (!ok) return ok;
    ids.push_back(id);
  }
  return {};
}

// The tunnel filters for one adapter, one per layer of the set's choices.
std::expected<void, std::string> add_tunnel_filters(platform::FilterSession& s, const Firewall& set,
                                                    std::uint64_t luid, std::vector<std::uint64_t>& ids) {
  std::vector<FilterLayer> layers;
  // The permit is needed wherever the set blocks something: two layers for the IPv6 guard alone,
  // three with ad blocking, four with the kill switch.
  for (const auto& l : firewall_layers(set.kill_switch, set.block_ads)) layers.push_back(l.layer);
  return add_adapter_permits(s, set.sublayer, layers, luid, ids);
}

constexpr FilterLayer kOutsideDnsLayers[] = {FilterLayer::AleAuthConnectV4, FilterLayer::AleAuthConnectV6};


// A whole outside-DNS block for one adapter, in a sublayer with a key of its own.
std::expected<OutsideDnsBlock, std::string> add_outside_dns(platform::FilterSession& s, std::uint64_t luid,
                                                            const std::vector<platform::AppId>& engine_ids) {
  // A permit in another sublayer does not undo a block in this one, so port 53 stays closed
  // outside the tunnel even where the main set permits the address. Removal goes by this key, so
  // only the adapter permits' ids are kept: they alone change when the tunnel moves.
  OutsideDnsBlock block{.sublayer = sublayer_key_for(next_serial.fetch_add(1)), .tunnel_filters = {}};
  platform::SubLayer sublayer{block.sublayer, std::string(kFirewallName), kSublayerWeight};
  if (auto e = wfp_error(s.add_sublayer(sublayer), "FwpmSubLayerAdd0")) return std::unexpected(*e);
  if (auto ok = add_adapter_permits(s, block.sublayer, kOutsideDnsLayers, luid, block.tunnel_filters); !ok)
    return std::unexpected(ok.error());
  for (auto layer : kOutsideDnsLayers) {
    auto ok = add_filter(s, block.sublayer, layer, FilterAction::Permit, kWeightLoopback,
                         {{ConditionField::Flags, MatchType::FlagsAllSet, platform::kConditionFlagIsLoopback}},
                         nullptr, kFilterLoopback);
    // The engine itself may still look up its server's name, for a reconnect.
    for (const auto& id : engine_ids) {
      if (ok)
        ok = add_filter(s, block.sublayer, layer, FilterAction::Permit, kWeightLoopback,
                        {{ConditionField::AleAppId, MatchType::Equal, id}}, nullptr, kFilterEngine);
    }
    // At weight 13 this lies under the adapter permit (15) and the loopback and engine permits
    // (14), so it stops port 53 for other programs on other adapters. With one engine id a layer
    // gets four filters, eight in both.
    if (ok)
      ok = add_filter(s, block.sublayer, layer, FilterAction::Block, kWeightDns,
                      {{ConditionField::IpRemotePort, MatchType::Equal, std::uint16_t{53}}}, nullptr, kFilterDns);
    if (!ok) return std::unexpected(ok.error());
  }
  return block;
}

std::expected<std::vector<platform::AppId>, std::string> engine_ids_for(platform::FilterEngine& platform,
                                                                        const std::optional<OutsideDnsRequest>& r) {
  if (!r) return std::vector<platform::AppId>{};
  return app_ids_of(platform, r->engine_paths);
}

}  // namespace

std::vector<FirewallLayer> firewall_layers(bool kill_switch, bool block_ads) {
  std::vector<FirewallLayer> layers = {{FilterLayer::AleAuthConnectV6, true, true},
                                       {FilterLayer::AleAuthRecvAcceptV6, true, true}};
  // The kill switch already takes the IPv4 connect layer in full, hence the `else`: with both
  // flags on, the layer must not appear twice. Ad blocking alone needs only port 53 stopped there,
  // so full_list is false and other IPv4 traffic stays open.
  if (kill_switch) {
    layers.push_back({FilterLayer::AleAuthConnectV4, false, true});
    layers.push_back({FilterLayer::AleAuthRecvAcceptV4, false, true});
  } else if (block_ads) {
    layers.push_back({FilterLayer::AleAuthConnectV4, false, false});
  }
  return layers;
}

platform::Guid sublayer_key_for(std::uint32_t serial) {
  platform::Guid key = kSublayerKey;
  // Folds the serial into the last four bytes, highest byte first: 0x00000102 XORs byte 14 with 01
  // and byte 15 with 02. Different serials give different keys, and serial 0 gives kSublayerKey
  // itself.
  for (int i = 0; i < 4; ++i)
    key.bytes[12 + i] ^= static_cast<std::uint8_t>(serial >> (8 * (3 - i)));
  return key;
}

std::vector<std::filesystem::path> firewall_app_paths() {
  std::vector<std::filesystem::path> paths;
  if (auto engine = find_openvpn_exe()) paths.push_back(*engine);
  if (auto self = own_executable()) paths.push_back(*self);
  return paths;
}

std::optional<std::string> wfp_error(std::uint32_t code, std::string_view name) {
  if (code == 0) return std::nullopt;
  // Room for eight digits and the closing zero: code 5 becomes "00000005".
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(code));
  return std::string(name) + " failed: 0x" + hex;
}

std::expected<void, std::string> add_filter(platform::FilterSession& session,
                                            const platform::Guid& sublayer, FilterLayer layer,
                                            FilterAction action, std::uint8_t weight,
                                            std::vector<FilterCondition> conditions, std::uint64_t* id,
                                            std::string_view name) {
  platform::Filter f{std::string(name), layer, sublayer, weight, action, std::move(conditions)};
  if (auto e = wfp_error(session.add_filter(f, id), name)) return std::unexpected(*e);
  return {};
}

std::expected<TunnelPermit, std::string> tunnel_permit_for(platform::FilterEngine& platform, std::string_view alias) {
  auto luid = platform.interface_alias_to_luid(alias);
  if (!luid) return std::unexpected(*wfp_error(luid.error(), "ConvertInterfaceAliasToLuid"));
  return TunnelPermit{std::string(alias), *luid};
}

std::expected<Firewall, std::string> apply_firewall(platform::FilterEngine& platform,
                                                    bool kill_switch, bool block_ads,
                                                    std::span<const std::filesystem::path> app_paths,
                                                    const std::optional<TunnelPermit>& permit,
                                                    const std::optional<OutsideDnsRequest>& outside_dns) {
  auto session = platform.open_session(kFirewallName, true);
  if (!session) return std::unexpected(*wfp_error(session.error(), "FwpmEngineOpen0"));

  // Dropping `session` on any early return closes it, which removes whatever it added.
  auto ids = app_ids_of(platform, app_paths);
  if (!ids) return std::unexpected(ids.error());
  const auto& app_ids = *ids;
  // The DNS block needs a tunnel adapter to exempt, so without a permit the request is left aside.
  auto engine_ids = engine_ids_for(platform, permit ? outside_dns : std::nullopt);
  if (!engine_ids) return std::unexpected(engine_ids.error());

  Firewall set;
  set.kill_switch = kill_switch;
  set.block_ads = block_ads;
  set.sublayer = sublayer_key_for(next_serial.fetch_add(1));
  set.platform = &platform;
  auto& s = **session;
  // One transaction, so the blocks never take effect without their permits. With kill switch, ad
  // blocking and two readable programs a layer gets seven filters, 28 over four layers, and a
  // tunnel permit adds one to each.
  auto built = in_transaction(s, [&]() -> std::expected<void, std::string> {
    platform::SubLayer sublayer{set.sublayer, std::string(kFirewallName), kSublayerWeight};
    if (auto e = wfp_error(s.add_sublayer(sublayer), "FwpmSubLayerAdd0"))
      return std::unexpected(*e);
    for (const auto& l : firewall_layers(kill_switch, block_ads)) {
      auto add = [&](FilterAction action, std::uint8_t weight, std::vector<FilterCondition> conds,
                     std::string_view name) {
        return add_filter(s, set.sublayer, l.layer, action, weight, std::move(conds), nullptr, name);
      };
      std::expected<void, std::string> ok =
          add(FilterAction::Permit, kWeightLoopback,
              {{ConditionField::Flags, MatchType::FlagsAllSet, platform::kConditionFlagIsLoopback}},
              kFilterLoopback);
      if (ok && block_ads)
        ok = add(FilterAction::Block, kWeightDns,
                 {{ConditionField::IpRemotePort, MatchType::Equal, std::uint16_t{53}}}, kFilterDns);
      if (!ok) return ok;
      // False only for IPv4 under ad blocking without the kill switch; loopback and the DNS block
      // are all this loop adds there.
      if (!l.full_list) continue;
      for (const auto& id : app_ids) {
        ok = add(FilterAction::Permit, kWeightPermit,
                 {{ConditionField::AleAppId, MatchType::Equal, id}}, kFilterEngine);
        if (!ok) return ok;
      }
      if (ok) ok = add(FilterAction::Permit, kWeightPermit, local_network(l.ipv6), kFilterLocalNetwork);
      if (ok) ok = add(FilterAction::Permit, kWeightPermit, dhcp(l.ipv6), kFilterDhcp);
      if (ok) ok = add(FilterAction::Block, kWeightBlock, {}, kFilterBlock);
      if (!ok) return ok;
    }
    if (!permit) return {};
    if (auto ok = add_tunnel_filters(s, set, permit->luid, set.tunnel_filters); !ok) return ok;
    if (!outside_dns) return {};
    auto block = add_outside_dns(s, permit->luid, *engine_ids);
    if (!block) return std::unexpected(block.error());
    set.outside_dns = std::move(*block);
    return {};
  });
  if (!built) return std::unexpected(built.error());
  if (permit) set.tunnel_alias = permit->alias;
  set.engine = std::move(*session);
  return set;
}

std::expected<void, std::string> permit_tunnel(Firewall& set, std::string_view alias,
                                               const std::optional<OutsideDnsRequest>& outside_dns) {
  // These flags name the work to be done. The same alias with the same DNS choice returns without
  // a lookup; a new DNS request on the same alias looks the adapter up but leaves the main permits
  // alone; dropping the block needs neither adapter nor engine identifiers.
  const bool move = set.tunnel_alias != alias;
  const bool add_block = outside_dns && !set.outside_dns;
  const bool drop_block = !outside_dns && set.outside_dns;
  if (!move && !add_block && !drop_block) return {};
  std::optional<TunnelPermit> permit;
  if (move || add_block) {
    auto found = tunnel_permit_for(*set.platform, alias);
    if (!found) return std::unexpected(found.error());
    permit = std::move(*found);
  }
  auto engine_ids = engine_ids_for(*set.platform, add_block ? outside_dns : std::nullopt);
  if (!engine_ids) return std::unexpected(engine_ids.error());
  auto& s = *set.engine;
  // `ids` and `block` are working copies, so a failure leaves `set` describing the filters still
  // in place.
  std::vector<std::uint64_t> ids;
  std::optional<OutsideDnsBlock> block = set.outside_dns;
  auto added = in_transaction(s, [&]() -> std::expected<void, std::string> {
    auto delete_all = [&](const std::vector<std::uint64_t>& old) -> std::expected<void, std::string> {
      for (auto id : old) {
        if (auto e = wfp_error(s.delete_filter(id), "FwpmFilterDeleteById0")) return std::unexpected(*e);
      }
      return {};
    };
    if (move) {
      // New permits go in and old ones go out in the same transaction, so there is no moment
      // without a tunnel permit.
      if (auto ok = add_tunnel_filters(s, set, permit->luid, ids); !ok) return ok;
      if (auto ok = delete_all(set.tunnel_filters); !ok) return ok;
    }
    if (add_block) {
      auto made = add_outside_dns(s, permit->luid, *engine_ids);
      if (!made) return std::unexpected(made.error());
      block = std::move(*made);
    } else if (drop_block) {
      if (auto e = wfp_error(s.delete_sublayer(block->sublayer), "FwpmSubLayerDeleteByKey0")) return std::unexpected(*e);
      block.reset();
    } else if (move && block) {
      // Only a block that stays across a move comes here: its two adapter permits are exchanged,
      // while its loopback, engine and port 53 filters stay as they are. An added block already
      // names the new adapter.
      std::vector<std::uint64_t> moved;
      if (auto ok = add_adapter_permits(s, block->sublayer, kOutsideDnsLayers, permit->luid, moved); !ok) return ok;
      if (auto ok = delete_all(block->tunnel_filters); !ok) return ok;
      block->tunnel_filters = std::move(moved);
    }
    return {};
  });
  if (!added) return added;
  // Without a move `ids` is empty and must not replace the permits still in force.
  if (move) {
    set.tunnel_alias = std::string(alias);
    set.tunnel_filters = std::move(ids);
  }
  set.outside_dns = std::move(block);
  return {};
}

std::expected<void, std::string> drop_outside_dns(Firewall& set) {
  if (!set.outside_dns) return {};
  auto& s = *set.engine;
  auto dropped = in_transaction(s, [&]() -> std::expected<void, std::string> {
    if (auto e = wfp_error(s.delete_sublayer(set.outside_dns->sublayer), "FwpmSubLayerDeleteByKey0"))
      return std::unexpected(*e);
    return {};
  });
  // On failure the record stays, so a later call tries the same sublayer again.
  if (dropped) set.outside_dns.reset();
  return dropped;
}

// Takes the set by value: the caller gives it up, and closing the session removes the sublayers
// and filters added through it.
void remove_firewall(Firewall set) { set.engine.reset(); }

}  // namespace tvx::service
