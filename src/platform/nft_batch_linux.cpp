#include <endian.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/table.h>
#include <libnftnl/udata.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "platform/nft_batch.hpp"

namespace tvx::platform::nft {
namespace {

// Room for any one message of ours: a rule holds a dozen expressions and a short comment.
constexpr std::size_t kMessageRoom = 16 * 1024;
// Socket buffers for a batch and its answers: each echoed rule may take a page of the receive
// queue, and an overflow would lose the answer of a batch already committed.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

struct RuleFree {
  void operator()(nftnl_rule* r) const { nftnl_rule_free(r); }
};
struct TableFree {
  void operator()(nftnl_table* t) const { nftnl_table_free(t); }
};
struct ChainFree {
  void operator()(nftnl_chain* c) const { nftnl_chain_free(c); }
};
struct UdataFree {
  void operator()(nftnl_udata_buf* b) const { nftnl_udata_buf_free(b); }
};

Match::Bytes bytes_of(const void* data, std::size_t len) {
  Match::Bytes out{};
  std::memcpy(out.data(), data, len);
  return out;
}

// Appends the expressions of a rule, every value in register 1; `ok` turns false when one cannot
// be made.
class Expressions {
 public:
  explicit Expressions(nftnl_rule* rule) : rule_(rule) {}
  bool ok() const { return ok_; }

  void match(const Match& m) {
    switch (m.load) {
      case Match::Load::Meta:
        add("meta", {{NFTNL_EXPR_META_KEY, m.key}, {NFTNL_EXPR_META_DREG, NFT_REG_1}});
        break;
      case Match::Load::Payload:
        add("payload", {{NFTNL_EXPR_PAYLOAD_BASE, m.key}, {NFTNL_EXPR_PAYLOAD_OFFSET, m.offset},
                        {NFTNL_EXPR_PAYLOAD_LEN, m.len}, {NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1}});
        break;
      case Match::Load::Ct:
        add("ct", {{NFTNL_EXPR_CT_KEY, m.key}, {NFTNL_EXPR_CT_DREG, NFT_REG_1}});
        break;
      case Match::Load::SocketCgroup:
        add("socket", {{NFTNL_EXPR_SOCKET_KEY, NFT_SOCKET_CGROUPV2}, {NFTNL_EXPR_SOCKET_LEVEL, m.offset},
                       {NFTNL_EXPR_SOCKET_DREG, NFT_REG_1}});
        break;
    }
    if (m.mask) {
      const Match::Bytes zero{};
      bitwise(m.len, m.mask->data(), zero.data());
    }
    if (m.op == Match::Op::Range) {
      add("range", {{NFTNL_EXPR_RANGE_SREG, NFT_REG_1}, {NFTNL_EXPR_RANGE_OP, NFT_RANGE_EQ}},
          {{NFTNL_EXPR_RANGE_FROM_DATA, m.value.data(), m.len}, {NFTNL_EXPR_RANGE_TO_DATA, m.to.data(), m.len}});
    } else {
      add("cmp", {{NFTNL_EXPR_CMP_SREG, NFT_REG_1}, {NFTNL_EXPR_CMP_OP, m.op == Match::Op::Eq ? NFT_CMP_EQ : NFT_CMP_NEQ}},
          {{NFTNL_EXPR_CMP_DATA, m.value.data(), m.len}});
    }
  }

  // mark = (mark & lower half) ^ upper: the lower half stays, the upper half becomes `upper`.
  void set_mark_upper(std::uint32_t upper) {
    const std::uint32_t keep = 0x0000ffff;
    add("ct", {{NFTNL_EXPR_CT_KEY, NFT_CT_MARK}, {NFTNL_EXPR_CT_DREG, NFT_REG_1}});
    bitwise(sizeof keep, &keep, &upper);
    add("ct", {{NFTNL_EXPR_CT_KEY, NFT_CT_MARK}, {NFTNL_EXPR_CT_SREG, NFT_REG_1}});
  }

  void verdict(Verdict v) {
    if (v == Verdict::None) return;
    add("immediate", {{NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT},
                      {NFTNL_EXPR_IMM_VERDICT, v == Verdict::Accept ? NF_ACCEPT : NF_DROP}});
  }

 private:
  struct Data {
    std::uint16_t attr;
    const void* bytes;
    std::uint32_t len;
  };

  void add(const char* name, std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> numbers,
           std::initializer_list<Data> data = {}) {
    nftnl_expr* e = nftnl_expr_alloc(name);
    if (!e) {
      ok_ = false;
      return;
    }
    for (auto [attr, value] : numbers) nftnl_expr_set_u32(e, attr, value);
    for (const auto& d : data)
      if (nftnl_expr_set(e, d.attr, d.bytes, d.len) < 0) ok_ = false;
    nftnl_rule_add_expr(rule_, e);
  }

  // register 1 = (register 1 & mask) ^ xor, over `len` bytes.
  void bitwise(std::uint32_t len, const void* mask, const void* xor_bytes) {
    add("bitwise", {{NFTNL_EXPR_BITWISE_SREG, NFT_REG_1}, {NFTNL_EXPR_BITWISE_DREG, NFT_REG_1}, {NFTNL_EXPR_BITWISE_LEN, len}},
        {{NFTNL_EXPR_BITWISE_MASK, mask, len}, {NFTNL_EXPR_BITWISE_XOR, xor_bytes, len}});
  }

  nftnl_rule* rule_;
  bool ok_ = true;
};

// The handle of an echoed rule.
std::optional<std::uint64_t> rule_handle(const nlmsghdr* nlh) {
  std::optional<std::uint64_t> handle;
  auto on_attr = [](const nlattr* attr, void* data) -> int {
    if (mnl_attr_get_type(attr) == NFTA_RULE_HANDLE && mnl_attr_validate(attr, MNL_TYPE_U64) >= 0)
      *static_cast<std::optional<std::uint64_t>*>(data) = be64toh(mnl_attr_get_u64(attr));
    return MNL_CB_OK;
  };
  if (mnl_attr_parse(nlh, sizeof(nfgenmsg), on_attr, &handle) < 0) return std::nullopt;
  return handle;
}

}  // namespace

Match meta_u8(std::uint32_t key, std::uint8_t value) {
  return {.load = Match::Load::Meta, .key = key, .len = 1, .value = bytes_of(&value, 1)};
}

Match meta_u32(std::uint32_t key, std::uint32_t value) {
  return {.load = Match::Load::Meta, .key = key, .len = 4, .value = bytes_of(&value, 4)};
}

Match meta_name(std::uint32_t key, std::string_view name) {
  // The whole IFNAMSIZ field, so "lo" does not also match "lo0".
  Match m{.load = Match::Load::Meta, .key = key, .len = 16};
  std::memcpy(m.value.data(), name.data(), std::min<std::size_t>(name.size(), 15));
  return m;
}

Match payload(std::uint32_t base, std::uint32_t offset, std::span<const std::uint8_t> value,
              std::span<const std::uint8_t> mask) {
  const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(value.size(), 16));
  Match m{.load = Match::Load::Payload, .key = base, .offset = offset, .len = len,
          .value = bytes_of(value.data(), len)};
  if (!mask.empty()) m.mask = bytes_of(mask.data(), std::min<std::size_t>(mask.size(), len));
  return m;
}

Match ct_bits(std::uint32_t key, std::uint32_t mask, Match::Op op, std::uint32_t value) {
  return {.load = Match::Load::Ct, .op = op, .key = key, .len = 4, .value = bytes_of(&value, 4),
          .mask = bytes_of(&mask, 4)};
}

Match socket_cgroup(std::uint32_t level, std::uint64_t cgroup_id) {
  return {.load = Match::Load::SocketCgroup, .offset = level, .len = 8, .value = bytes_of(&cgroup_id, 8)};
}

Batch::Batch(std::uint32_t first_seq) : seq_(first_seq), first_seq_(first_seq) {
  close_message(nftnl_batch_begin(room(), seq_));
}

char* Batch::room() {
  if (size_ < used_ + kMessageRoom) {
    // Not zeroed: each message is written whole, its padding included.
    const std::size_t size = std::max(2 * size_, used_ + kMessageRoom);
    auto grown = std::make_unique_for_overwrite<char[]>(size);
    if (used_ != 0) std::memcpy(grown.get(), buffer_.get(), used_);
    buffer_ = std::move(grown);
    size_ = size;
  }
  return buffer_.get() + used_;
}

void Batch::close_message(const nlmsghdr* nlh) { used_ += nlh->nlmsg_len; }

void Batch::close_acknowledged(const nlmsghdr* nlh) {
  close_message(nlh);
  ++messages_;
}

void Batch::add_table(const std::string& table, bool exclusive) {
  std::unique_ptr<nftnl_table, TableFree> t(nftnl_table_alloc());
  if (!t || nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, table.c_str()) < 0) {
    broken_ = true;
    return;
  }
  nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
  nftnl_table_set_u32(t.get(), NFTNL_TABLE_FLAGS, NFT_TABLE_F_OWNER);
  const auto flags = static_cast<std::uint16_t>(NLM_F_CREATE | NLM_F_ACK | (exclusive ? NLM_F_EXCL : 0));
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(room(), NFT_MSG_NEWTABLE, NFPROTO_INET, flags, ++seq_);
  nftnl_table_nlmsg_build_payload(nlh, t.get());
  close_acknowledged(nlh);
}

void Batch::delete_table(const std::string& table) {
  object_message(NFT_MSG_DELTABLE, NLM_F_ACK, table, nullptr, std::nullopt);
}

void Batch::add_chain(const std::string& table, const std::string& chain, std::optional<std::uint32_t> hook) {
  std::unique_ptr<nftnl_chain, ChainFree> c(nftnl_chain_alloc());
  if (!c || nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, table.c_str()) < 0 ||
      nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, chain.c_str()) < 0 ||
      (hook && nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TYPE, "filter") < 0)) {
    broken_ = true;
    return;
  }
  nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_FAMILY, NFPROTO_INET);
  if (hook) {
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_HOOKNUM, *hook);
    nftnl_chain_set_s32(c.get(), NFTNL_CHAIN_PRIO, 0);  // priority filter
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
  }
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(room(), NFT_MSG_NEWCHAIN, NFPROTO_INET, NLM_F_CREATE | NLM_F_ACK, ++seq_);
  nftnl_chain_nlmsg_build_payload(nlh, c.get());
  close_acknowledged(nlh);
}

void Batch::flush_chain(const std::string& table, const std::string& chain) {
  object_message(NFT_MSG_DELRULE, NLM_F_ACK, table, &chain, std::nullopt);
}

void Batch::delete_rule(const std::string& table, const std::string& chain, std::uint64_t handle) {
  object_message(NFT_MSG_DELRULE, NLM_F_ACK, table, &chain, handle);
}

std::optional<std::uint32_t> Batch::add_rule(const std::string& table, const std::string& chain,
                                             const RuleDef& def, std::optional<std::uint64_t> before) {
  auto built = build_rule(table, chain, def, before);
  if (!built) broken_ = true;
  return built;
}

std::optional<std::uint32_t> Batch::build_rule(const std::string& table, const std::string& chain,
                                               const RuleDef& def, std::optional<std::uint64_t> before) {
  std::unique_ptr<nftnl_rule, RuleFree> r(nftnl_rule_alloc());
  if (!r || nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, table.c_str()) < 0 ||
      nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, chain.c_str()) < 0)
    return std::nullopt;
  nftnl_rule_set_u32(r.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);
  if (before) nftnl_rule_set_u64(r.get(), NFTNL_RULE_POSITION, *before);
  Expressions exprs(r.get());
  for (const auto& m : def.matches) exprs.match(m);
  if (def.mark_upper) exprs.set_mark_upper(*def.mark_upper);
  exprs.verdict(def.verdict);
  if (!exprs.ok()) return std::nullopt;
  if (!def.comment.empty()) {
    std::unique_ptr<nftnl_udata_buf, UdataFree> udata(nftnl_udata_buf_alloc(NFT_USERDATA_MAXLEN));
    if (!udata || !nftnl_udata_put_strz(udata.get(), NFTNL_UDATA_RULE_COMMENT, def.comment.c_str()) ||
        nftnl_rule_set_data(r.get(), NFTNL_RULE_USERDATA, nftnl_udata_buf_data(udata.get()),
                            nftnl_udata_buf_len(udata.get())) < 0)
      return std::nullopt;
  }
  // In front of `before`, or at the chain's end.
  const auto flags = static_cast<std::uint16_t>(NLM_F_CREATE | NLM_F_ACK | NLM_F_ECHO | (before ? 0 : NLM_F_APPEND));
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(room(), NFT_MSG_NEWRULE, NFPROTO_INET, flags, ++seq_);
  nftnl_rule_nlmsg_build_payload(nlh, r.get());
  close_acknowledged(nlh);
  return seq_;
}

void Batch::object_message(std::uint16_t type, std::uint16_t flags, const std::string& table,
                           const std::string* chain, std::optional<std::uint64_t> handle) {
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(room(), type, NFPROTO_INET, flags, ++seq_);
  if (type == NFT_MSG_DELTABLE) {
    mnl_attr_put_strz(nlh, NFTA_TABLE_NAME, table.c_str());
  } else {
    mnl_attr_put_strz(nlh, NFTA_RULE_TABLE, table.c_str());
    if (chain) mnl_attr_put_strz(nlh, NFTA_RULE_CHAIN, chain->c_str());
    if (handle) mnl_attr_put_u64(nlh, NFTA_RULE_HANDLE, htobe64(*handle));
  }
  close_acknowledged(nlh);
}

Batch::Answer Batch::send(mnl_socket* socket) {
  Answer answer;
  if (broken_) {
    answer.error = ENOMEM;
    return answer;
  }
  close_message(nftnl_batch_end(room(), ++seq_));
  // One datagram of the kernel's answer: a notification or an acknowledgement, a page at most.
  alignas(nlmsghdr) char reply[32 * 1024];
  if (mnl_socket_sendto(socket, buffer_.get(), used_) < 0) {
    answer.error = errno;
    return answer;
  }
  // The kernel handles the whole batch inside the send: every answer is queued by now. The rules'
  // echoes come with the commit, the acknowledgements after it, and a failed commit is one more
  // error, on the batch's begin.
  const unsigned port = mnl_socket_get_portid(socket);
  std::size_t acknowledged = 0;
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(socket, reply, sizeof reply);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && !answer.error) answer.error = errno;
      break;
    }
    int left = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(reply); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left)) {
      if (nlh->nlmsg_pid != port && nlh->nlmsg_pid != 0) continue;
      // What an earlier, broken-off batch left unread is not this one's answer: the socket's
      // sequence numbers only grow.
      if (nlh->nlmsg_seq < first_seq_ || nlh->nlmsg_seq > seq_) continue;
      if (nlh->nlmsg_type == NLMSG_ERROR) {
        if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) {
          if (!answer.error) answer.error = EBADMSG;
          continue;
        }
        const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
        if (err->error != 0 && !answer.error) answer.error = -err->error;
        ++acknowledged;
      } else if (nlh->nlmsg_type == ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWRULE)) {
        if (auto handle = rule_handle(nlh)) answer.handles[nlh->nlmsg_seq] = *handle;
      }
    }
  }
  if (!answer.error && acknowledged != messages_) answer.error = EPROTO;
  return answer;
}

mnl_socket* open_socket() {
  mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (!socket) return nullptr;
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(socket);
    return nullptr;
  }
  const int fd = mnl_socket_get_fd(socket);
  const int size = kSocketBuffer;
  for (auto [forced, plain] : {std::pair{SO_SNDBUFFORCE, SO_SNDBUF}, std::pair{SO_RCVBUFFORCE, SO_RCVBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) != 0)
      (void)::setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
  }
  // An error answer carries the failed message's header only, not all of it.
  int on = 1;
  (void)mnl_socket_setsockopt(socket, NETLINK_CAP_ACK, &on, sizeof on);
  return socket;
}

}  // namespace tvx::platform::nft
