// nftables translation of the filter engine. Connect and receive/accept layers judge
// connections, and a newly applied set re-judges the flows already open: every permit of a
// table marks the connection with that table's own value (the upper half of the conntrack
// mark), and each chain lets through at once only established traffic carrying its own mark.
// A flow from before the table, or one another table marked, is judged again packet by packet
// until one of this table's permits takes it (and marks it), or its block drops it. Weights
// become rule order: a filter goes in front of the first rule of lower weight, after those of
// higher or equal weight.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_tables.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <new>
#include <optional>

#include "platform/filter_engine.hpp"
#include "platform/nft_batch.hpp"

namespace tvx::platform {
namespace {

using nft::Match;
using nft::RuleDef;

// The rules every chain starts with stay in front of all filters: connection tracking, and
// neighbour discovery, which the kernel sends itself and the connection layers never see.
constexpr int kTopWeight = 256;

enum class Hook : std::uint8_t { Output, Input };
constexpr const char* hook_chain(Hook h) { return h == Hook::Output ? "output" : "input"; }
constexpr std::uint32_t hook_number(Hook h) { return h == Hook::Output ? NF_INET_LOCAL_OUT : NF_INET_LOCAL_IN; }
Hook hook_of(FilterLayer l) { return is_connect_layer(l) ? Hook::Output : Hook::Input; }

constexpr std::uint32_t kMarkMask = 0xffff0000;

template <class T>
std::optional<T> as(const ConditionValue& v) {
  if (auto p = std::get_if<T>(&v)) return *p;
  return std::nullopt;
}

std::optional<std::uint32_t> small_number(const ConditionValue& v) {
  if (auto p = as<std::uint16_t>(v)) return *p;
  if (auto p = as<std::uint8_t>(v)) return *p;
  return std::nullopt;
}

Match port_match(Hook hook, bool local, std::uint16_t port) {
  // The remote end is the destination on output and the source on input.
  const bool source = (hook == Hook::Output) == local;
  const std::uint8_t be[2] = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  return nft::payload(NFT_PAYLOAD_TRANSPORT_HEADER, source ? 0 : 2, be);
}

// The remote address of a connection within a prefix; none for a prefix of length 0, which
// every address of the family matches.
std::expected<std::optional<Match>, FilterResult> address_match(Hook hook, bool v6, const ConditionValue& value) {
  const bool out = hook == Hook::Output;
  if (!v6) {
    auto m = as<V4AddrMask>(value);
    // Only contiguous masks are prefixes.
    if (!m || (m->mask != 0 && std::popcount(~m->mask + 1) != 1)) return std::unexpected(kFilterInvalidParameter);
    if (m->mask == 0) return std::nullopt;
    const std::uint32_t addr = htonl(m->addr & m->mask), mask = htonl(m->mask);
    std::span<const std::uint8_t> mask_bytes;
    if (m->mask != 0xffffffff) mask_bytes = {reinterpret_cast<const std::uint8_t*>(&mask), 4};
    return nft::payload(NFT_PAYLOAD_NETWORK_HEADER, out ? 16 : 12,
                        {reinterpret_cast<const std::uint8_t*>(&addr), 4}, mask_bytes);
  }
  auto m = as<V6AddrMask>(value);
  if (!m || m->prefix_length > 128) return std::unexpected(kFilterInvalidParameter);
  if (m->prefix_length == 0) return std::nullopt;
  std::array<std::uint8_t, 16> mask{}, addr{};
  for (unsigned bit = 0; bit < m->prefix_length; ++bit) mask[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  for (std::size_t i = 0; i < 16; ++i) addr[i] = m->addr[i] & mask[i];
  std::span<const std::uint8_t> mask_bytes;
  if (m->prefix_length != 128) mask_bytes = mask;
  return nft::payload(NFT_PAYLOAD_NETWORK_HEADER, out ? 24 : 8, addr, mask_bytes);
}

// An application identifier of this engine: "cgroupv2 <level> <path below the cgroup base>" or
// "skgid <gid>". The kernel matches a cgroup by its id, the inode of its folder, read here as
// the rule is made.
std::expected<Match, FilterResult> app_match(const AppId& id, const std::filesystem::path& cgroup_base) {
  if (id.blob.starts_with("cgroupv2 ")) {
    auto space = id.blob.find(' ', 9);
    unsigned level = 0;
    if (space == std::string::npos) return std::unexpected(kFilterInvalidParameter);
    auto [end, ec] = std::from_chars(id.blob.data() + 9, id.blob.data() + space, level);
    if (ec != std::errc{} || end != id.blob.data() + space) return std::unexpected(kFilterInvalidParameter);
    struct stat st {};
    if (::stat((cgroup_base / id.blob.substr(space + 1)).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return std::unexpected(kFilterFailed);
    return nft::socket_cgroup(level, st.st_ino);
  }
  if (id.blob.starts_with("skgid ")) {
    std::uint32_t gid = 0;
    const char* first = id.blob.data() + 6;
    const char* last = id.blob.data() + id.blob.size();
    auto [end, ec] = std::from_chars(first, last, gid);
    if (ec != std::errc{} || end != last) return std::unexpected(kFilterInvalidParameter);
    return nft::meta_u32(NFT_META_SKGID, gid);
  }
  return std::unexpected(kFilterInvalidParameter);
}

std::string comment_text(std::string_view s) {
  std::string out;
  for (char c : s) if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) out += c;
  return out.substr(0, 120);
}

// The rules of one filter. Conditions on one field are ORed, so a field with several values (and
// ports without a protocol: TCP or UDP) gives one rule for each, and a filter as many rules as
// the product of its fields' values.
std::expected<std::vector<RuleDef>, FilterResult> filter_rules(const Filter& f, std::uint32_t mark,
                                                                const std::filesystem::path& cgroup_base) {
  const Hook hook = hook_of(f.layer);
  const bool out = hook == Hook::Output;
  const bool v6 = is_ipv6_layer(f.layer);
  std::map<ConditionField, std::vector<Match>> by_field;
  std::vector<ConditionField> unconstrained;  // a field with a value every packet of the family has
  for (const auto& c : f.conditions) {
    if (c.match != (c.field == ConditionField::Flags ? MatchType::FlagsAllSet : MatchType::Equal))
      return std::unexpected(kFilterInvalidParameter);
    std::optional<Match> item;
    switch (c.field) {
      case ConditionField::Flags:
        if (as<std::uint32_t>(c.value) == kConditionFlagIsLoopback)
          item = nft::meta_name(out ? NFT_META_OIFNAME : NFT_META_IIFNAME, "lo");
        break;
      case ConditionField::IpRemotePort:
      case ConditionField::IpLocalPort:
        if (auto p = small_number(c.value))
          item = port_match(hook, c.field == ConditionField::IpLocalPort, static_cast<std::uint16_t>(*p));
        break;
      case ConditionField::IpProtocol:
        if (auto p = small_number(c.value); p && *p <= 0xff)
          item = nft::meta_u8(NFT_META_L4PROTO, static_cast<std::uint8_t>(*p));
        break;
      case ConditionField::IpLocalInterface:
        if (auto p = as<std::uint64_t>(c.value); p && *p <= 0xffffffffu)
          item = nft::meta_u32(out ? NFT_META_OIF : NFT_META_IIF, static_cast<std::uint32_t>(*p));
        break;
      case ConditionField::IpRemoteAddress: {
        auto m = address_match(hook, v6, c.value);
        if (!m) return std::unexpected(m.error());
        if (!*m) {
          unconstrained.push_back(c.field);
          continue;
        }
        item = **m;
        break;
      }
      case ConditionField::AleAppId: {
        auto id = as<AppId>(c.value);
        if (!id) break;
        auto m = app_match(*id, cgroup_base);
        if (!m) return std::unexpected(m.error());
        item = *m;
        break;
      }
    }
    if (!item) return std::unexpected(kFilterInvalidParameter);
    by_field[c.field].push_back(*item);
  }
  for (auto field : unconstrained) by_field.erase(field);
  if (!by_field.contains(ConditionField::IpProtocol) &&
      (by_field.contains(ConditionField::IpRemotePort) || by_field.contains(ConditionField::IpLocalPort)))
    by_field[ConditionField::IpProtocol] = {nft::meta_u8(NFT_META_L4PROTO, IPPROTO_TCP),
                                            nft::meta_u8(NFT_META_L4PROTO, IPPROTO_UDP)};

  RuleDef base{.matches = {nft::meta_u8(NFT_META_NFPROTO, v6 ? NFPROTO_IPV6 : NFPROTO_IPV4)},
                .comment = comment_text(f.name)};
  if (f.action == FilterAction::Permit) {
    base.mark_upper = mark;  // a permit marks the connection as judged by this table
    base.verdict = nft::Verdict::Accept;
  } else {
    base.verdict = nft::Verdict::Drop;
  }
  std::vector<RuleDef> rules{base};
  // The protocol before the ports it makes readable.
  for (auto field : {ConditionField::Flags, ConditionField::IpLocalInterface, ConditionField::IpRemoteAddress,
                     ConditionField::IpProtocol, ConditionField::IpLocalPort, ConditionField::IpRemotePort,
                     ConditionField::AleAppId}) {
    auto values = by_field.find(field);
    if (values == by_field.end()) continue;
    std::vector<RuleDef> product;
    product.reserve(rules.size() * values->second.size());
    for (const auto& rule : rules) {
      for (const auto& m : values->second) {
        product.push_back(rule);
        product.back().matches.push_back(m);
      }
    }
    rules = std::move(product);
  }
  return rules;
}

// What every chain starts with: flows this table judged pass at once, and so does neighbour
// discovery (router and neighbour solicitations and adverts, redirects: ICMPv6 types 133-137).
RuleDef established_rule(std::uint32_t mark) {
  const std::uint32_t established_or_related = NF_CT_STATE_BIT(IP_CT_ESTABLISHED) | NF_CT_STATE_BIT(IP_CT_RELATED);
  return {.matches = {nft::ct_bits(NFT_CT_STATE, established_or_related, Match::Op::Neq, 0),
                      nft::ct_bits(NFT_CT_MARK, kMarkMask, Match::Op::Eq, mark)},
          .verdict = nft::Verdict::Accept};
}

RuleDef neighbour_discovery_rule() {
  Match type{.load = Match::Load::Payload, .op = Match::Op::Range, .key = NFT_PAYLOAD_TRANSPORT_HEADER,
             .offset = 0, .len = 1};
  type.value[0] = ND_ROUTER_SOLICIT;
  type.to[0] = ND_REDIRECT;
  return {.matches = {nft::meta_u8(NFT_META_NFPROTO, NFPROTO_IPV6), nft::meta_u8(NFT_META_L4PROTO, IPPROTO_ICMPV6),
                      type},
          .verdict = nft::Verdict::Accept};
}

struct Rule {
  int weight = 0;
  std::uint64_t handle = 0;
  std::uint64_t filter = 0;  // the filter the rule belongs to; 0 for a chain's own rules
  std::uint32_t seq = 0;     // while its batch is answered: the message that adds it
};

struct Table {
  std::string name;
  std::uint32_t mark = 0;       // this table's conntrack mark (upper 16 bits)
  std::vector<Rule> chains[2];  // committed rules of output and input, in chain order
};

struct PendingRule {
  std::string table;
  Hook hook;
  int weight;
  RuleDef rule;
  std::uint64_t filter = 0;
};

// A fresh mark for a table: random, so a flow marked by an earlier table (of this process or of
// one that died) is not taken for one of this table's own, and never the mark of a live table.
std::uint32_t fresh_mark(const std::map<std::string, Table>& live, const std::vector<Table>& made) {
  for (;;) {
    std::uint16_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<std::uint16_t>(::getpid() ^ live.size());
    std::uint32_t mark = std::uint32_t{r} << 16;
    bool taken = mark == 0 || std::ranges::any_of(live, [&](const auto& t) { return t.second.mark == mark; }) ||
                 std::ranges::any_of(made, [&](const Table& t) { return t.mark == mark; });
    if (!taken) return mark;
  }
}

// Where a socket was made: it speaks to that network namespace, and only the process that made
// it owns what it creates.
struct SocketPlace {
  pid_t pid = 0;
  dev_t dev = 0;
  ino_t netns = 0;
  bool operator==(const SocketPlace&) const = default;
};

std::optional<SocketPlace> current_place() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return std::nullopt;
  return SocketPlace{::getpid(), st.st_dev, st.st_ino};
}

// A session's netlink socket: it owns the session's tables.
struct NftSocket {
  mnl_socket* socket = nullptr;
  std::uint32_t seq = 1;  // the next batch's first sequence number
};

// Sockets whose sessions ended with their tables deleted, for the next session made in the same
// place. Closing one makes the kernel drop what it owns, and that close waits 15-30 ms.
struct IdleSocket {
  NftSocket socket;
  SocketPlace place;
};
std::mutex idle_mutex;
// Never destroyed: a socket still kept at exit is closed with the process, and stays reachable
// for leak checkers.
std::vector<IdleSocket>& idle_sockets = *new std::vector<IdleSocket>;  // guarded by idle_mutex

class NftSession final : public FilterSession {
 public:
  NftSession(NftSocket socket, std::string prefix, std::filesystem::path cgroup_base, std::optional<SocketPlace> place)
      : socket_(socket), prefix_(std::move(prefix)), cgroup_base_(std::move(cgroup_base)), place_(place) {}
  // Deleting the tables here removes the rules when the session goes; the socket, still open,
  // serves the next session. One whose tables could not be deleted is closed: the close drops
  // what it owns.
  ~NftSession() override {
    nft::Batch batch(socket_.seq);
    for (const auto& [name, table] : tables_) batch.delete_table(name);
    const bool clean = batch.empty() || batch.send(socket_.socket).error == 0;
    socket_.seq = batch.next_seq();
    if (!clean || !place_ || place_->pid != ::getpid()) {
      mnl_socket_close(socket_.socket);
      return;
    }
    keep_conntrack_on();
    std::lock_guard lock(idle_mutex);
    try {
      idle_sockets.push_back({socket_, *place_});
    } catch (const std::bad_alloc&) {
      mnl_socket_close(socket_.socket);
    }
  }

  FilterResult begin_transaction() override {
    if (in_txn_) return kFilterTransactionInProgress;
    in_txn_ = true;
    return kFilterOk;
  }

  FilterResult abort_transaction() override {
    if (!in_txn_) return kFilterNoTransaction;
    discard();
    return kFilterOk;
  }

  FilterResult commit_transaction() override {
    if (!in_txn_) return kFilterNoTransaction;
    auto result = flush();
    discard();
    return result;
  }

  FilterResult add_sublayer(const SubLayer& sublayer) override {
    std::string name = table_name(sublayer.key);
    bool dup = tables_.contains(name) ||
               std::ranges::find(new_tables_, name, &Table::name) != new_tables_.end();
    if (dup) return kFilterAlreadyExists;
    new_tables_.push_back({name, fresh_mark(tables_, new_tables_), {}});
    return in_txn_ ? kFilterOk : commit_now();
  }

  FilterResult add_filter(const Filter& filter, std::uint64_t* id) override {
    std::string name = table_name(filter.sublayer);
    const Table* table = nullptr;
    if (auto it = tables_.find(name); it != tables_.end()) table = &it->second;
    else if (auto nt = std::ranges::find(new_tables_, name, &Table::name); nt != new_tables_.end()) table = &*nt;
    if (!table) return kFilterNotFound;
    auto rules = filter_rules(filter, table->mark, cgroup_base_);
    if (!rules) return rules.error();
    const std::uint64_t filter_id = ++last_filter_;
    for (auto& r : *rules) rules_.push_back({name, hook_of(filter.layer), filter.weight, std::move(r), filter_id});
    if (id) *id = filter_id;
    return in_txn_ ? kFilterOk : commit_now();
  }

  FilterResult delete_filter(std::uint64_t id) override {
    bool known = std::ranges::any_of(rules_, [&](const PendingRule& r) { return r.filter == id; }) ||
                 std::ranges::any_of(tables_, [&](const auto& t) {
                   return std::ranges::any_of(t.second.chains[0], [&](const Rule& r) { return r.filter == id; }) ||
                          std::ranges::any_of(t.second.chains[1], [&](const Rule& r) { return r.filter == id; });
                 });
    if (id == 0 || !known) return kFilterNotFound;
    deleted_.push_back(id);
    return in_txn_ ? kFilterOk : commit_now();
  }

  FilterResult delete_sublayer(const Guid& key) override {
    std::string name = table_name(key);
    bool known = tables_.contains(name) || std::ranges::find(new_tables_, name, &Table::name) != new_tables_.end();
    if (!known) return kFilterNotFound;
    deleted_tables_.push_back(std::move(name));
    return in_txn_ ? kFilterOk : commit_now();
  }

 private:
  // Connection tracking is turned off in the kernel when the last rule that uses it goes, and
  // turning it on again is most of the cost of the next set (re-registering its hooks over the
  // namespace's connection table). An idle socket keeps it on with one rule in a table of its
  // own that holds no base chain: nothing is hooked, so no packet is judged by it, and, owned by
  // the socket, it goes with the socket (or the process). In its own batch after the deletion,
  // and best effort: at worst the next set pays the cost again. The chain is flushed and refilled
  // in one transaction, so the kernel's count never drops to zero in between.
  void keep_conntrack_on() {
    const std::string table = prefix_ + std::string(kConntrackTableSuffix);
    nft::Batch batch(socket_.seq);
    batch.add_table(table, false);
    batch.add_chain(table, "keep", std::nullopt);
    batch.flush_chain(table, "keep");
    batch.add_rule(table, "keep",
                   {.matches = {nft::ct_bits(NFT_CT_STATE, NF_CT_STATE_BIT(IP_CT_ESTABLISHED), Match::Op::Neq, 0)}},
                   std::nullopt);
    (void)batch.send(socket_.socket);
    socket_.seq = batch.next_seq();
  }

  bool is_deleted_table(const std::string& name) const { return std::ranges::find(deleted_tables_, name) != deleted_tables_.end(); }

  std::string table_name(const Guid& key) const {
    std::string name = prefix_ + "_";
    for (auto b : key.bytes) {
      name += "0123456789abcdef"[b >> 4];
      name += "0123456789abcdef"[b & 15];
    }
    return name;
  }

  FilterResult commit_now() {
    auto r = flush();
    discard();
    return r;
  }

  void discard() {
    in_txn_ = false;
    new_tables_.clear();
    rules_.clear();
    deleted_.clear();
    deleted_tables_.clear();
  }

  bool is_deleted(std::uint64_t filter) const {
    return filter != 0 && std::ranges::find(deleted_, filter) != deleted_.end();
  }

  // Sends the pending objects as one batch; the kernel's echo of each new rule gives its handle.
  FilterResult flush() {
    nft::Batch batch(socket_.seq);
    std::map<std::string, Table> after = tables_;
    for (const auto& t : new_tables_) {
      if (is_deleted_table(t.name)) continue;
      batch.add_table(t.name, true);
      Table& fresh = after[t.name];
      fresh.name = t.name;
      fresh.mark = t.mark;
      for (Hook h : {Hook::Output, Hook::Input}) {
        batch.add_chain(t.name, hook_chain(h), hook_number(h));
        auto& chain = fresh.chains[static_cast<int>(h)];
        for (const auto& top : {established_rule(t.mark), neighbour_discovery_rule()})
          chain.push_back({kTopWeight, 0, 0, batch.add_rule(t.name, hook_chain(h), top, std::nullopt).value_or(0)});
      }
    }
    std::vector<const PendingRule*> pending;
    for (const auto& r : rules_)
      if (!is_deleted(r.filter) && !is_deleted_table(r.table)) pending.push_back(&r);
    std::ranges::stable_sort(pending, std::greater<>{}, &PendingRule::weight);
    for (const PendingRule* r : pending) {
      auto& chain = after[r->table].chains[static_cast<int>(r->hook)];
      // Position among the committed rules that stay (handles known) decides insert or append.
      std::optional<std::uint64_t> before;
      if (auto it = tables_.find(r->table); it != tables_.end()) {
        for (const auto& x : it->second.chains[static_cast<int>(r->hook)])
          if (x.weight < r->weight && !is_deleted(x.filter)) { before = x.handle; break; }
      }
      const auto seq = batch.add_rule(r->table, hook_chain(r->hook), r->rule, before).value_or(0);
      auto at = std::ranges::find_if(chain, [&](const Rule& x) { return x.weight < r->weight; });
      chain.insert(at, {r->weight, 0, r->filter, seq});
    }
    // Deletions last: an insert above may be placed by a rule that goes. A table that goes takes
    // its rules with it.
    for (const auto& name : deleted_tables_) {
      if (tables_.contains(name)) batch.delete_table(name);
      after.erase(name);
    }
    for (auto& [name, table] : after) {
      for (Hook h : {Hook::Output, Hook::Input}) {
        auto& chain = table.chains[static_cast<int>(h)];
        for (const auto& x : chain)
          if (is_deleted(x.filter) && x.handle != 0) batch.delete_rule(name, hook_chain(h), x.handle);
        std::erase_if(chain, [&](const Rule& x) { return is_deleted(x.filter); });
      }
    }
    if (batch.empty()) return kFilterOk;
    const auto answer = batch.send(socket_.socket);
    socket_.seq = batch.next_seq();
    if (answer.error != 0) return answer.error == EEXIST ? kFilterAlreadyExists : kFilterFailed;
    for (auto& [name, table] : after) {
      for (auto& chain : table.chains) {
        for (auto& rule : chain) {
          if (rule.handle != 0) continue;
          auto echoed = answer.handles.find(rule.seq);
          if (echoed == answer.handles.end()) return kFilterFailed;
          rule.handle = echoed->second;
          rule.seq = 0;
        }
      }
    }
    tables_ = std::move(after);
    return kFilterOk;
  }

  NftSocket socket_;
  std::string prefix_;
  std::filesystem::path cgroup_base_;  // cgroup paths of application identifiers are below it
  std::optional<SocketPlace> place_;   // none: unknown, never handed on
  bool in_txn_ = false;
  std::map<std::string, Table> tables_;
  std::vector<Table> new_tables_;
  std::vector<PendingRule> rules_;
  std::vector<std::uint64_t> deleted_;
  std::vector<std::string> deleted_tables_;  // tables this transaction deletes
  std::uint64_t last_filter_ = 0;
};

class NftEngine final : public FilterEngine {
 public:
  explicit NftEngine(NftEngineOptions options) : options_(std::move(options)) {}

  std::expected<std::unique_ptr<FilterSession>, FilterResult> open_session(std::string_view,
                                                                           bool dynamic) override {
    // Every table is owned by its session's socket, so only dynamic sessions exist here.
    if (!dynamic) return std::unexpected(kFilterInvalidParameter);
    NftSocket socket;
    const auto place = current_place();
    {
      std::lock_guard lock(idle_mutex);
      auto idle = place ? std::ranges::find(idle_sockets, *place, &IdleSocket::place) : idle_sockets.end();
      if (idle != idle_sockets.end()) {
        socket = idle->socket;
        idle_sockets.erase(idle);
      }
    }
    if (!socket.socket && !(socket.socket = nft::open_socket())) return std::unexpected(kFilterFailed);
    try {
      return std::make_unique<NftSession>(socket, options_.table_prefix, options_.groups.nft_cgroup_base, place);
    } catch (const std::bad_alloc&) {
      mnl_socket_close(socket.socket);
      return std::unexpected(kFilterFailed);
    }
  }

  std::expected<AppId, FilterResult> app_id_from_file_name(const std::filesystem::path& file) override {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::unexpected(kFilterFileNotFound);
    auto group = app_group_for(file, options_.groups);
    if (!group) return std::unexpected(kFilterFailed);
    if (group->cgroup_dir) return AppId{"cgroupv2 " + std::to_string(group->level) + " " + group->nft_path};
    return AppId{"skgid " + std::to_string(group->gid)};
  }

  std::expected<std::uint64_t, FilterResult> interface_alias_to_luid(std::string_view alias) override {
    std::string name(alias);
    if (name.empty() || name.size() >= IF_NAMESIZE) return std::unexpected(kFilterInvalidParameter);
    unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) return std::unexpected(kFilterInvalidParameter);
    return index;
  }

 private:
  NftEngineOptions options_;
};

}  // namespace

std::unique_ptr<FilterEngine> make_nft_filter_engine(NftEngineOptions options) {
  return std::make_unique<NftEngine>(std::move(options));
}

FilterEngine& system_filter_engine() {
  static const std::unique_ptr<FilterEngine> engine = [] {
    NftEngineOptions options;
    options.groups = default_app_group_root();
    return make_nft_filter_engine(std::move(options));
  }();
  return *engine;
}

}  // namespace tvx::platform
