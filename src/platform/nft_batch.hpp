#pragma once
// nftables spoken directly: tables, chains and rules of the `inet` family as netlink messages
// (built with libnftnl), sent in one batch on a socket of the caller's, which owns the tables it
// makes. The kernel echoes each new rule, so its handle comes with the commit, without a listing
// or a cache of the ruleset.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct mnl_socket;
struct nlmsghdr;

namespace tvx::platform::nft {

// One test of a rule: a value loaded into a register, masked when asked, then compared.
struct Match {
  enum class Load : std::uint8_t { Meta, Payload, Ct, SocketCgroup };
  enum class Op : std::uint8_t { Eq, Neq, Range };
  using Bytes = std::array<std::uint8_t, 16>;
  Load load = Load::Meta;
  Op op = Op::Eq;
  std::uint32_t key = 0;     // meta, ct or socket key; the payload's base
  std::uint32_t offset = 0;  // the payload's offset; the cgroup level of a socket match
  std::uint32_t len = 0;     // bytes loaded and compared, at most 16
  Bytes value{};             // compared with (a range's first value)
  std::optional<Bytes> mask;  // ANDed before the compare
  Bytes to{};                // a range's last value
};

// Values as the register holds them: keys of the kernel's own (marks, interface indexes, group
// ids) in host order, packet fields in network order.
Match meta_u8(std::uint32_t key, std::uint8_t value);
Match meta_u32(std::uint32_t key, std::uint32_t value);
Match meta_name(std::uint32_t key, std::string_view name);  // an interface name, exactly
// `mask`, when given, as long as `value`.
Match payload(std::uint32_t base, std::uint32_t offset, std::span<const std::uint8_t> value,
              std::span<const std::uint8_t> mask = {});
Match ct_bits(std::uint32_t key, std::uint32_t mask, Match::Op op, std::uint32_t value);
Match socket_cgroup(std::uint32_t level, std::uint64_t cgroup_id);

enum class Verdict : std::uint8_t { None, Accept, Drop };

struct RuleDef {
  std::vector<Match> matches;
  // Before an accept: the connection's mark keeps its lower half and takes this upper half.
  std::optional<std::uint32_t> mark_upper;
  Verdict verdict = Verdict::None;
  std::string comment;
};

// The messages of one transaction. Every message asks for an acknowledgement, so the answer
// tells whether all of them were taken.
class Batch {
 public:
  explicit Batch(std::uint32_t first_seq);
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // A table with `flags owner`; `exclusive`: fail when it exists.
  void add_table(const std::string& table, bool exclusive);
  void delete_table(const std::string& table);
  // A filter chain with policy accept on `hook` (an NF_INET_* hook), or a chain no hook reaches.
  void add_chain(const std::string& table, const std::string& chain, std::optional<std::uint32_t> hook);
  void flush_chain(const std::string& table, const std::string& chain);
  // Appended, or inserted in front of the rule with handle `before`. The rule's echo carries the
  // sequence number returned; none when the rule could not be built (out of memory), and the
  // batch then fails as a whole.
  std::optional<std::uint32_t> add_rule(const std::string& table, const std::string& chain, const RuleDef& rule,
                                        std::optional<std::uint64_t> before);
  void delete_rule(const std::string& table, const std::string& chain, std::uint64_t handle);

  bool empty() const { return messages_ == 0; }
  std::uint32_t next_seq() const { return seq_ + 1; }  // the sequence after the batch's end

  struct Answer {
    int error = 0;                                // 0, or the errno of the first failure
    std::map<std::uint32_t, std::uint64_t> handles;  // new rules: sequence number -> handle
  };
  // Sends the batch on `socket` (non-blocking, made by `open_socket`) and reads every answer.
  Answer send(mnl_socket* socket);

 private:
  std::optional<std::uint32_t> build_rule(const std::string& table, const std::string& chain, const RuleDef& rule,
                                          std::optional<std::uint64_t> before);
  char* room();
  void close_message(const nlmsghdr* nlh);  // the batch's begin and end
  void close_acknowledged(const nlmsghdr* nlh);
  void object_message(std::uint16_t type, std::uint16_t flags, const std::string& table,
                      const std::string* chain, std::optional<std::uint64_t> handle);

  std::unique_ptr<char[]> buffer_;
  std::size_t size_ = 0;
  std::size_t used_ = 0;
  std::uint32_t seq_;
  std::uint32_t first_seq_;
  std::size_t messages_ = 0;  // between the batch's begin and end, each acknowledged
  bool broken_ = false;       // a message could not be built: the batch is never sent
};

// A netfilter netlink socket for batches: non-blocking, with buffers for a large ruleset's
// echoes. Null on failure.
mnl_socket* open_socket();

}  // namespace tvx::platform::nft
