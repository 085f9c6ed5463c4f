#pragma once
// The built-in list of ad, tracking and malicious domains, and the check that answers a DNS
// query for one of them (or anything below it) with NXDOMAIN instead of forwarding it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tvx::service {

extern const std::string_view BLOCK_LIST;

struct BlockSetHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// Exact, case-sensitive lookups; string_view keys are looked up without a copy.
using BlockSet = std::unordered_set<std::string, BlockSetHash, std::equal_to<>>;

// One name per line (or "address name", as in a hosts file), '#' starts a comment; names are
// kept lower case without trailing dots; single labels and "localhost.localdomain" are dropped.
BlockSet parse_block_list(std::string_view text);

// The set built from BLOCK_LIST on first use (concurrent first callers wait for the one build).
const BlockSet& BLOCK_SET();

using DnsMessage = std::vector<std::uint8_t>;

// For a query whose single question names a listed domain or a name below it: raises `counter`
// by one and returns the NXDOMAIN answer built from the query. Otherwise nothing: the query is
// to be forwarded. Never fails, whatever the bytes.
std::optional<DnsMessage> check_blocked(std::span<const std::uint8_t> query, std::atomic<std::uint64_t>& counter);

// The same check without a copy: a listed query is turned into its NXDOMAIN answer where it
// lies, and the answer's length (never more than the query's) is returned; any other query is
// left as it was.
std::optional<std::size_t> check_blocked_in_place(std::span<std::uint8_t> message, std::atomic<std::uint64_t>& counter);

}  // namespace tvx::service
