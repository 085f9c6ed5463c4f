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
#include <libnftnl/common.h>
#include <libnftnl/rule.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <net/if.h>
#include <nftables/libnftables.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <optional>

#include "platform/filter_engine.hpp"

namespace tvx::platform {
namespace {

void append(std::string& out, std::string_view s) { out += s; }
void append(std::string& out, const char* s) { out += s; }
template <class T>
  requires std::is_integral_v<T>
void append(std::string& out, T v) { out += std::to_string(v); }
template <class... T>
std::string cat(const T&... parts) {
  std::string out;
  (append(out, parts), ...);
  return out;
}

// The rules every chain starts with stay in front of all filters: connection tracking, and
// neighbour discovery, which the kernel sends itself and the connection layers never see.
constexpr int kTopWeight = 256;
constexpr std::string_view kNeighbourDiscovery =
    "icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
    "nd-redirect }";

enum class Hook : std::uint8_t { Output, Input };
constexpr std::string_view hook_chain(Hook h) { return h == Hook::Output ? "output" : "input"; }
Hook hook_of(FilterLayer l) { return is_connect_layer(l) ? Hook::Output : Hook::Input; }

std::string v4_text(std::uint32_t a) {
  return cat(a >> 24, ".", (a >> 16) & 0xff, ".", (a >> 8) & 0xff, ".", a & 0xff);
}

std::optional<std::string> v4_range(const V4AddrMask& m) {
  // Only contiguous masks have a prefix form.
  if (m.mask != 0 && std::popcount(~m.mask + 1) != 1) return std::nullopt;
  return cat(v4_text(m.addr & m.mask), "/", std::popcount(m.mask));
}

std::optional<std::string> v6_range(const V6AddrMask& m) {
  if (m.prefix_length > 128) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, m.addr.data(), buf, sizeof buf)) return std::nullopt;
  return cat(buf, "/", unsigned{m.prefix_length});
}

std::string set_of(const std::vector<std::string>& items) {
  if (items.size() == 1) return items[0];
  std::string out = "{ ";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + " }";
}

template <class T>
std::optional<T> as(const ConditionValue& v) {
  if (auto p = std::get_if<T>(&v)) return *p;
  return std::nullopt;
}

// An application identifier of this engine: "cgroupv2 <level> <path>" or "skgid <gid>".
std::optional<std::string> app_match(const AppId& id, Hook) {
  if (id.blob.starts_with("cgroupv2 ")) {
    auto space = id.blob.find(' ', 9);
    if (space == std::string::npos) return std::nullopt;
    std::string path = id.blob.substr(space + 1);
    if (path.find('"') != std::string::npos) return std::nullopt;
    return cat("socket cgroupv2 level ", id.blob.substr(9, space - 9), " \"", path, "\"");
  }
  if (id.blob.starts_with("skgid ")) return "meta " + id.blob;
  return std::nullopt;
}

// The rule bodies (without verdict) of one filter: one per application identifier it names,
// as those cannot share an anonymous set.
std::expected<std::vector<std::string>, FilterResult> rule_bodies(const Filter& f) {
  Hook hook = hook_of(f.layer);
  bool out = hook == Hook::Output;
  bool v6 = is_ipv6_layer(f.layer);
  std::map<ConditionField, std::vector<std::string>> by_field;
  std::vector<std::string> apps;
  for (const auto& c : f.conditions) {
    std::optional<std::string> item;
    switch (c.field) {
      case ConditionField::Flags:
        if (c.match == MatchType::FlagsAllSet && as<std::uint32_t>(c.value) == kConditionFlagIsLoopback)
          item = "lo";
        break;
      case ConditionField::IpRemotePort:
      case ConditionField::IpLocalPort:
      case ConditionField::IpProtocol:
        if (auto p = as<std::uint16_t>(c.value)) item = std::to_string(*p);
        if (auto p = as<std::uint8_t>(c.value)) item = std::to_string(*p);
        break;
      case ConditionField::IpLocalInterface:
        if (auto p = as<std::uint64_t>(c.value); p && *p <= 0xffffffffu) item = std::to_string(*p);
        break;
      case ConditionField::IpRemoteAddress:
        if (auto m = as<V4AddrMask>(c.value); m && !v6) item = v4_range(*m);
        if (auto m = as<V6AddrMask>(c.value); m && v6) item = v6_range(*m);
        break;
      case ConditionField::AleAppId:
        if (auto id = as<AppId>(c.value)) {
          if (auto m = app_match(*id, hook)) apps.push_back(*m);
          else return std::unexpected(kFilterInvalidParameter);
          continue;
        }
        break;
    }
    if (!item || c.match != (c.field == ConditionField::Flags ? MatchType::FlagsAllSet : MatchType::Equal))
      return std::unexpected(kFilterInvalidParameter);
    by_field[c.field].push_back(*item);
  }

  std::string body = v6 ? "meta nfproto ipv6" : "meta nfproto ipv4";
  auto field = [&](ConditionField k) -> const std::vector<std::string>* {
    auto it = by_field.find(k);
    return it == by_field.end() ? nullptr : &it->second;
  };
  if (field(ConditionField::Flags)) body += out ? " oifname \"lo\"" : " iifname \"lo\"";
  if (auto v = field(ConditionField::IpLocalInterface)) body += (out ? " meta oif " : " meta iif ") + set_of(*v);
  if (auto v = field(ConditionField::IpRemoteAddress))
    body += cat(v6 ? " ip6" : " ip", out ? " daddr " : " saddr ", set_of(*v));
  if (auto v = field(ConditionField::IpProtocol)) body += " meta l4proto " + set_of(*v);
  bool ports = field(ConditionField::IpRemotePort) || field(ConditionField::IpLocalPort);
  if (ports && !field(ConditionField::IpProtocol)) body += " meta l4proto { tcp, udp }";
  // The remote end is the destination on output and the source on input.
  if (auto v = field(ConditionField::IpLocalPort)) body += (out ? " th sport " : " th dport ") + set_of(*v);
  if (auto v = field(ConditionField::IpRemotePort)) body += (out ? " th dport " : " th sport ") + set_of(*v);

  if (apps.empty()) return std::vector<std::string>{body};
  std::vector<std::string> bodies;
  for (const auto& a : apps) bodies.push_back(body + " " + a);
  return bodies;
}

struct Rule {
  int weight = 0;
  std::uint64_t handle = 0;
  std::uint64_t filter = 0;  // the filter the rule belongs to; 0 for a chain's own rules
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
  std::string text;  // body and verdict
  std::uint64_t filter = 0;
};

constexpr std::uint32_t kMarkMask = 0xffff0000;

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

std::string hex32(std::uint32_t v) {
  char buf[11];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// libnftables keeps state beyond its contexts (a context freed beside a call on another one
// corrupts the heap): every call into it, from any thread, holds this.
std::mutex nft_mutex;

// Where a context's netlink socket was made: it speaks to that network namespace, and only the
// process that made it owns what it creates.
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

// Contexts whose sessions ended with their tables deleted, for the next session made in the same
// place. Freeing one closes its netlink socket, and that close waits 15-30 ms for the kernel.
struct IdleContext {
  nft_ctx* ctx;
  mnl_socket* rules;
  SocketPlace place;
};
// Never destroyed: a context still kept at exit is closed with the process, and stays reachable
// for leak checkers.
std::vector<IdleContext>& idle_contexts = *new std::vector<IdleContext>;  // guarded by nft_mutex

class NftSession final : public FilterSession {
 public:
  NftSession(nft_ctx* ctx, mnl_socket* rules, std::string prefix, std::optional<SocketPlace> place)
      : ctx_(ctx), rules_socket_(rules), prefix_(std::move(prefix)), place_(place) {}
  // Deleting the tables here removes the rules when the session goes; the context, its socket
  // still open, serves the next session. One whose tables could not be deleted is freed: the
  // socket's close drops what it owns.
  ~NftSession() override {
    std::string batch;
    for (const auto& [name, table] : tables_) batch += cat("delete table inet ", name, "\n");
    std::lock_guard lock(nft_mutex);
    bool clean = batch.empty() || nft_run_cmd_from_buffer(ctx_, batch.c_str()) == 0;
    nft_ctx_get_output_buffer(ctx_);  // what the deletion printed goes with it
    nft_ctx_get_error_buffer(ctx_);
    if (!clean || !place_ || place_->pid != ::getpid()) {
      nft_ctx_free(ctx_);
      mnl_socket_close(rules_socket_);
      return;
    }
    keep_conntrack_on();
    try {
      idle_contexts.push_back({ctx_, rules_socket_, *place_});
    } catch (const std::bad_alloc&) {
      nft_ctx_free(ctx_);
      mnl_socket_close(rules_socket_);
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
    auto bodies = rule_bodies(filter);
    if (!bodies) return bodies.error();
    // A permit marks the connection as judged by this table.
    std::string verdict = filter.action == FilterAction::Permit
                              ? cat("ct mark set ct mark and ", hex32(~kMarkMask), " or ", hex32(table->mark), " accept")
                              : std::string("drop");
    const std::uint64_t filter_id = ++last_filter_;
    for (const auto& b : *bodies)
      rules_.push_back({name, hook_of(filter.layer), filter.weight,
                        cat(b, " ", verdict, " comment \"", comment_text(filter.name), "\""), filter_id});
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
  // namespace's connection table). An idle context keeps it on with one rule in a table of its
  // own that holds no base chain: nothing is hooked, so no packet is judged by it, and, owned by
  // the socket, it goes with the context (or the process). In its own command after the deletion,
  // and best effort: at worst the next set pays the cost again. The chain is flushed and refilled
  // in one transaction, so the kernel's count never drops to zero in between.
  void keep_conntrack_on() {
    const std::string table = cat(prefix_, kConntrackTableSuffix);
    const std::string batch = cat("add table inet ", table, " { flags owner; }\nadd chain inet ", table,
                                  " keep\nflush chain inet ", table, " keep\nadd rule inet ", table,
                                  " keep ct state established\n");
    (void)nft_run_cmd_from_buffer(ctx_, batch.c_str());
    nft_ctx_get_output_buffer(ctx_);
    nft_ctx_get_error_buffer(ctx_);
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

  static std::string comment_text(std::string_view s) {
    std::string out;
    for (char c : s) if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) out += c;
    return out.substr(0, 120);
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

  // Sends the pending objects as one batch and learns the handles of the rules it made.
  FilterResult flush() {
    std::string batch;
    std::map<std::string, Table> after = tables_;
    for (const auto& t : new_tables_) {
      if (is_deleted_table(t.name)) continue;
      batch += cat("create table inet ", t.name, " { flags owner; }\n");
      Table& fresh = after[t.name];
      fresh.name = t.name;
      fresh.mark = t.mark;
      for (Hook h : {Hook::Output, Hook::Input}) {
        auto chain = hook_chain(h);
        batch += cat("add chain inet ", t.name, " ", chain, " { type filter hook ", chain,
                     " priority filter; policy accept; }\n", "add rule inet ", t.name, " ", chain,
                     " ct state established,related ct mark and ", hex32(kMarkMask), " == ", hex32(t.mark),
                     " accept\n", "add rule inet ", t.name, " ", chain, " ", kNeighbourDiscovery, " accept\n");
        fresh.chains[static_cast<int>(h)].push_back({kTopWeight, 0, 0});
        fresh.chains[static_cast<int>(h)].push_back({kTopWeight, 0, 0});
      }
    }
    std::vector<PendingRule> pending = rules_;
    std::erase_if(pending, [&](const PendingRule& r) { return is_deleted(r.filter) || is_deleted_table(r.table); });
    std::ranges::stable_sort(pending, std::greater<>{}, &PendingRule::weight);
    for (const auto& r : pending) {
      auto& chain = after[r.table].chains[static_cast<int>(r.hook)];
      // Position among the committed rules that stay (handles known) decides insert or append.
      std::optional<std::uint64_t> before;
      if (auto it = tables_.find(r.table); it != tables_.end()) {
        for (const auto& x : it->second.chains[static_cast<int>(r.hook)])
          if (x.weight < r.weight && !is_deleted(x.filter)) { before = x.handle; break; }
      }
      if (before)
        batch += cat("insert rule inet ", r.table, " ", hook_chain(r.hook), " position ", *before,
                     " ", r.text, "\n");
      else
        batch += cat("add rule inet ", r.table, " ", hook_chain(r.hook), " ", r.text, "\n");
      auto at = std::ranges::find_if(chain, [&](const Rule& x) { return x.weight < r.weight; });
      chain.insert(at, {r.weight, 0, r.filter});
    }
    // Deletions last: an insert above may be placed by a rule that goes. A table that goes takes
    // its rules with it.
    for (const auto& name : deleted_tables_) {
      if (tables_.contains(name)) batch += cat("delete table inet ", name, "\n");
      after.erase(name);
    }
    for (auto& [name, table] : after) {
      for (Hook h : {Hook::Output, Hook::Input}) {
        auto& chain = table.chains[static_cast<int>(h)];
        for (const auto& x : chain)
          if (is_deleted(x.filter) && x.handle != 0)
            batch += cat("delete rule inet ", name, " ", hook_chain(h), " handle ", x.handle, "\n");
        std::erase_if(chain, [&](const Rule& x) { return is_deleted(x.filter); });
      }
    }
    if (batch.empty()) return kFilterOk;
    std::lock_guard lock(nft_mutex);
    int rc = nft_run_cmd_from_buffer(ctx_, batch.c_str());
    nft_ctx_get_output_buffer(ctx_);
    if (rc != 0) {
      std::string_view err = nft_ctx_get_error_buffer(ctx_);
      return err.find("File exists") != std::string_view::npos ? kFilterAlreadyExists
                                                               : kFilterFailed;
    }
    // The handles of the new rules come from the kernel's own list, not from libnftables' echo
    // or listing: printing a cgroup match walks the whole cgroup tree to name the group, once
    // for every such rule.
    for (auto& [name, table] : after) {
      bool unknown = std::ranges::any_of(table.chains, [](const auto& chain) {
        return std::ranges::any_of(chain, [](const Rule& r) { return r.handle == 0; });
      });
      if (unknown && !read_handles(table)) return kFilterFailed;
    }
    tables_ = std::move(after);
    return kFilterOk;
  }

  // Fills in the handles of a table's rules, in chain order, from the kernel's list of them.
  bool read_handles(Table& table) {
    std::vector<std::uint64_t> handles[2];
    if (!dump_rules(table.name, handles)) return false;
    for (int h = 0; h < 2; ++h) {
      if (handles[h].size() != table.chains[h].size()) return false;
      for (std::size_t i = 0; i < handles[h].size(); ++i) table.chains[h][i].handle = handles[h][i];
    }
    return true;
  }

  // One rule dump of `table`: the handles of its output and input chains, each in chain order.
  bool dump_rules(const std::string& table, std::vector<std::uint64_t> (&handles)[2]) {
    if (dump_buffer_.empty()) dump_buffer_.resize(64 * 1024);
    char* buf = dump_buffer_.data();
    const auto seq = ++dump_seq_;
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf, NFT_MSG_GETRULE, NFPROTO_INET, NLM_F_DUMP, seq);
    nftnl_rule* filter = nftnl_rule_alloc();
    if (!filter) return false;
    nftnl_rule_set_str(filter, NFTNL_RULE_TABLE, table.c_str());
    nftnl_rule_nlmsg_build_payload(nlh, filter);
    nftnl_rule_free(filter);
    if (mnl_socket_sendto(rules_socket_, nlh, nlh->nlmsg_len) < 0) return false;
    const unsigned port = mnl_socket_get_portid(rules_socket_);
    struct Into {
      std::vector<std::uint64_t>* handles;
      bool ok = true;
    } into{handles};
    auto on_rule = [](const nlmsghdr* msg, void* data) -> int {
      auto& in = *static_cast<Into*>(data);
      nftnl_rule* r = nftnl_rule_alloc();
      if (!r || nftnl_rule_nlmsg_parse(msg, r) < 0) {
        nftnl_rule_free(r);
        in.ok = false;
        return MNL_CB_ERROR;
      }
      std::string_view chain = nftnl_rule_get_str(r, NFTNL_RULE_CHAIN);
      int h = chain == hook_chain(Hook::Output) ? 0 : chain == hook_chain(Hook::Input) ? 1 : -1;
      if (h >= 0) in.handles[h].push_back(nftnl_rule_get_u64(r, NFTNL_RULE_HANDLE));
      nftnl_rule_free(r);
      return MNL_CB_OK;
    };
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(rules_socket_, buf, dump_buffer_.size());
      if (n < 0) return false;
      int rc = mnl_cb_run(buf, static_cast<std::size_t>(n), seq, port, on_rule, &into);
      if (rc == MNL_CB_STOP) return into.ok;
      if (rc < 0) return false;
    }
  }

  nft_ctx* ctx_;
  mnl_socket* rules_socket_;        // lists the session's rules; made beside `ctx_`, in its namespace
  std::vector<char> dump_buffer_;   // made at the first listing
  std::uint32_t dump_seq_ = 0;
  std::string prefix_;
  std::optional<SocketPlace> place_;  // none: unknown, never handed on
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
    nft_ctx* ctx = nullptr;
    mnl_socket* rules = nullptr;
    const auto place = current_place();
    {
      std::lock_guard lock(nft_mutex);
      auto idle = place ? std::ranges::find(idle_contexts, *place, &IdleContext::place) : idle_contexts.end();
      if (idle != idle_contexts.end()) {
        ctx = idle->ctx;
        rules = idle->rules;
        idle_contexts.erase(idle);
      } else {
        rules = mnl_socket_open(NETLINK_NETFILTER);
        if (rules && mnl_socket_bind(rules, 0, MNL_SOCKET_AUTOPID) < 0) {
          mnl_socket_close(rules);
          rules = nullptr;
        }
        if (!rules) return std::unexpected(kFilterFailed);
        ctx = nft_ctx_new(NFT_CTX_DEFAULT);
        if (!ctx) {
          mnl_socket_close(rules);
          return std::unexpected(kFilterFailed);
        }
        nft_ctx_buffer_output(ctx);
        nft_ctx_buffer_error(ctx);
      }
    }
    try {
      return std::make_unique<NftSession>(ctx, rules, options_.table_prefix, place);
    } catch (const std::bad_alloc&) {
      std::lock_guard lock(nft_mutex);
      nft_ctx_free(ctx);
      mnl_socket_close(rules);
      return std::unexpected(kFilterFailed);
    }
  }

  std::expected<AppId, FilterResult> app_id_from_file_name(const std::filesystem::path& file) override {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::unexpected(kFilterFileNotFound);
    auto group = app_group_for(file, options_.groups);
    if (!group) return std::unexpected(kFilterFailed);
    if (group->cgroup_dir) return AppId{cat("cgroupv2 ", group->level, " ", group->nft_path)};
    return AppId{cat("skgid ", group->gid)};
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
