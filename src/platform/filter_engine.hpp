#pragma once
// The packet-filtering platform the firewall rule set is written against: dynamic sessions,
// transactions, one sublayer and weighted permit/block filters on the connect and
// receive/accept layers. Two implementations: an in-process model that records every object
// (tests, fault injection) and nftables, which enforces the rule set on Linux.
//
// Every call gives a platform result code: 0 for success, else a failure code; the firewall
// turns failures into "<call> failed: 0x<8 hex digits>".
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/engine_cgroup.hpp"

namespace tvx::platform {

using FilterResult = std::uint32_t;

// Failure codes of our own platform layer (the values the Windows platform uses for the same
// conditions, so logs read alike on both).
inline constexpr FilterResult kFilterOk = 0;
inline constexpr FilterResult kFilterFileNotFound = 0x00000002;
inline constexpr FilterResult kFilterInvalidParameter = 0x00000057;
inline constexpr FilterResult kFilterFailed = 0x80004005;
inline constexpr FilterResult kFilterNotFound = 0x80320008;
inline constexpr FilterResult kFilterAlreadyExists = 0x80320009;
inline constexpr FilterResult kFilterNoTransaction = 0x8032000d;
inline constexpr FilterResult kFilterTransactionInProgress = 0x8032000e;

enum class FilterLayer : std::uint8_t {
  AleAuthConnectV4,
  AleAuthRecvAcceptV4,
  AleAuthConnectV6,
  AleAuthRecvAcceptV6,
};
bool is_ipv6_layer(FilterLayer layer);
bool is_connect_layer(FilterLayer layer);
std::string_view layer_name(FilterLayer layer);

enum class FilterAction : std::uint8_t { Permit, Block };

enum class ConditionField : std::uint8_t {
  Flags,           // FWP_CONDITION_FLAG_* of the connection
  IpRemotePort,
  IpLocalPort,
  IpProtocol,
  AleAppId,
  IpRemoteAddress,
  IpLocalInterface,  // interface LUID
};

enum class MatchType : std::uint8_t { Equal, FlagsAllSet };

inline constexpr std::uint32_t kConditionFlagIsLoopback = 1;

struct V4AddrMask {
  std::uint32_t addr = 0;  // host byte order
  std::uint32_t mask = 0;
  bool operator==(const V4AddrMask&) const = default;
};
struct V6AddrMask {
  std::array<std::uint8_t, 16> addr{};
  std::uint8_t prefix_length = 0;
  bool operator==(const V6AddrMask&) const = default;
};

// An application identifier: an opaque blob the platform derives from a file name.
struct AppId {
  std::string blob;
  bool operator==(const AppId&) const = default;
};

using ConditionValue = std::variant<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t,
                                    AppId, V4AddrMask, V6AddrMask>;

struct FilterCondition {
  ConditionField field;
  MatchType match = MatchType::Equal;
  ConditionValue value;
  bool operator==(const FilterCondition&) const = default;
};

// A 128-bit object key, written as {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
struct Guid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const Guid&) const = default;
};
std::string guid_text(const Guid& g);

struct SubLayer {
  Guid key;
  std::string name;
  std::uint16_t weight = 0;
};

struct Filter {
  std::string name;
  FilterLayer layer = FilterLayer::AleAuthConnectV6;
  Guid sublayer;
  std::uint8_t weight = 0;
  FilterAction action = FilterAction::Block;
  std::vector<FilterCondition> conditions;  // conditions on one field are ORed, fields ANDed
  std::uint64_t id = 0;                     // given by the platform when the filter is added
};

// An open session. Closing it (the destructor) deletes every object of a dynamic session;
// an open transaction is aborted.
class FilterSession {
 public:
  virtual ~FilterSession() = default;
  virtual FilterResult begin_transaction() = 0;
  virtual FilterResult commit_transaction() = 0;
  virtual FilterResult abort_transaction() = 0;
  virtual FilterResult add_sublayer(const SubLayer& sublayer) = 0;
  // `id`, when given, receives the identifier of the new filter.
  virtual FilterResult add_filter(const Filter& filter, std::uint64_t* id = nullptr) = 0;
  // Deletes one filter of this session by its identifier (inside a transaction: at the commit).
  virtual FilterResult delete_filter(std::uint64_t id) = 0;
  // Deletes a sublayer of this session with every filter in it (inside a transaction: at the commit).
  virtual FilterResult delete_sublayer(const Guid& key) = 0;
};

class FilterEngine {
 public:
  virtual ~FilterEngine() = default;
  // Opens a session on the local engine; a dynamic session's objects live only as long as it.
  virtual std::expected<std::unique_ptr<FilterSession>, FilterResult> open_session(
      std::string_view name, bool dynamic) = 0;
  virtual std::expected<AppId, FilterResult> app_id_from_file_name(
      const std::filesystem::path& file) = 0;
  // The interface LUID of an adapter alias (on Linux the interface name and its index).
  virtual std::expected<std::uint64_t, FilterResult> interface_alias_to_luid(
      std::string_view alias) = 0;
};

// The nftables engine. A session is one netlink socket; a sublayer is an `inet` table with
// `flags owner` (it vanishes with the socket, also when the process dies) holding an `output`
// chain for the connect layers and an `input` chain for the receive/accept layers; a
// transaction is one nft batch. Tables and sockets belong to the network namespace of the
// thread that opens the session. Application identifiers are the groups of engine_cgroup.hpp
// below `groups`.
// A session that ends in a process's own namespace leaves, with its idle socket, one table named
// `table_prefix` + this: it holds no base chain (no packet passes through it) and only keeps
// connection tracking on for the next session.
inline constexpr std::string_view kConntrackTableSuffix = "_conntrack";
struct NftEngineOptions {
  std::string table_prefix = "tunvexor";
  AppGroupRoot groups;
};
std::unique_ptr<FilterEngine> make_nft_filter_engine(NftEngineOptions options);

// The engine that enforces rules on this machine (nftables with the default group root),
// made on first use.
FilterEngine& system_filter_engine();

}  // namespace tvx::platform
