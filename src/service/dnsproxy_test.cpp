// The proxy over real loopback sockets, against scripted upstreams that misbehave on purpose.
// Every address is a 127.x.y.z of this process's own (from its pid), so parallel runs never meet.
#include "service/dnsproxy.hpp"

#include "service/dns_query_testing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "base/async.hpp"
#include "service/block_list.hpp"

namespace tvx::service {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

std::string own_ip(int host) {
  // The pid and the host in 24 bits, one address each (pids stay below 2^22 on Linux): two test
  // processes never share one, which matters all the more as the proxy's sockets share a port.
  const unsigned v = static_cast<unsigned>(getpid()) << 2 | static_cast<unsigned>(host);
  return "127." + std::to_string(100 + ((v >> 16) & 0x3f)) + "." + std::to_string((v >> 8) & 0xff) + "." +
         std::to_string(v & 0xff);
}

using testing::query_for;

sockaddr_storage sockaddr_of(const SocketAddress& a, socklen_t& len) {
  sockaddr_storage ss{};
  if (a.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    std::memcpy(&s6->sin6_addr, a.ip.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    std::memcpy(&s4->sin_addr, a.ip.data(), 4);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

Fd bound_socket(const SocketAddress& at, int type) {
  Fd s(socket(at.v6 ? AF_INET6 : AF_INET, type, 0));
  socklen_t len;
  auto ss = sockaddr_of(at, len);
  int one = 1;
  setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << to_string(at) << ": " << strerror(errno);
  return s;
}

SocketAddress local_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char text[INET6_ADDRSTRLEN];
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    return *make_socket_address(inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text), ntohs(s6->sin6_port));
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  return *make_socket_address(inet_ntop(AF_INET, &s4->sin_addr, text, sizeof text), ntohs(s4->sin_port));
}

// A scripted upstream on UDP and TCP (one port for both). `Answer` replies with the query,
// its response bit set and byte 3 holding the upstream's tag; `Padded` does too, its reply filled
// up to `pad` bytes.
enum class Mode {
  Answer, Silent, WrongPort, WrongId, WrongQuestion, JunkFirst, Short11, HeaderOnly, Padded, SlowNames, Delayed
};

bool asks_for_slow_name(const Bytes& q) {
  static const std::string_view slow = "\x04slow";
  return std::search(q.begin(), q.end(), slow.begin(), slow.end()) != q.end();
}

class FakeUpstream {
 public:
  static constexpr auto kDelay = 300ms;  // of `Delayed`

  FakeUpstream(const std::string& ip, Mode mode, std::uint8_t tag = 0, std::size_t pad = 0)
      : mode_(mode), tag_(tag), pad_(pad), udp_(bound_socket(*make_socket_address(ip, 0), SOCK_DGRAM)),
        other_(bound_socket(*make_socket_address(ip, 0), SOCK_DGRAM)), tcp_(socket(AF_INET6, SOCK_STREAM, 0)),
        stop_(eventfd(0, 0)) {
    address_ = local_address(udp_.fd);
    tcp_ = Fd(socket(address_.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
    socklen_t len;
    auto ss = sockaddr_of(address_, len);
    int one = 1;
    setsockopt(tcp_.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(bind(tcp_.fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);
    listen(tcp_.fd, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeUpstream() {
    std::uint64_t one = 1;
    (void)!write(stop_.fd, &one, sizeof one);
    thread_.join();
  }
  SocketAddress address() const { return address_; }
  int queries() const { return queries_.load(); }

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    Bytes reply;
    sockaddr_storage to;
    socklen_t len;
  };

  Bytes reply_to(const Bytes& q) const {
    switch (mode_) {
      case Mode::Short11: return Bytes(11, 0xAB);
      case Mode::HeaderOnly: {  // no question, as a server may send with an error (REFUSED)
        Bytes r(q.begin(), q.begin() + 12);
        r[2] |= 0x80;
        r[3] = 5;
        r[5] = 0;
        return r;
      }
      default: {
        Bytes r = q;
        r[2] |= 0x80;
        r[3] = tag_;
        if (mode_ == Mode::WrongId) r[1] ^= 1;
        if (mode_ == Mode::WrongQuestion) r[13] ^= 1;
        if (mode_ == Mode::Padded) r.resize(std::max(r.size(), pad_), 0xCD);
        return r;
      }
    }
  }
  void serve() {
    std::vector<Fd> held;  // TCP connections a silent upstream never answers
    std::vector<Pending> pending;  // replies of `Delayed`, in the order due
    for (;;) {
      int wait = 10000;
      if (!pending.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.front().due - std::chrono::steady_clock::now());
        wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      }
      pollfd fds[3] = {{udp_.fd, POLLIN, 0}, {tcp_.fd, POLLIN, 0}, {stop_.fd, POLLIN, 0}};
      int ready = poll(fds, 3, wait);
      if (ready < 0 || fds[2].revents || (ready == 0 && pending.empty())) return;
      while (!pending.empty() && pending.front().due <= std::chrono::steady_clock::now()) {
        auto& p = pending.front();
        sendto(udp_.fd, p.reply.data(), p.reply.size(), 0, reinterpret_cast<sockaddr*>(&p.to), p.len);
        pending.erase(pending.begin());
      }
      if (fds[0].revents) {
        Bytes buf(65536);
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(udp_.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 12) continue;
        buf.resize(static_cast<std::size_t>(n));
        ++queries_;
        if (mode_ == Mode::Silent || (mode_ == Mode::SlowNames && asks_for_slow_name(buf))) continue;
        Bytes r = reply_to(buf);
        if (mode_ == Mode::Delayed) {
          pending.push_back({std::chrono::steady_clock::now() + kDelay, std::move(r), from, len});
          continue;
        }
        if (mode_ == Mode::JunkFirst) {  // a late answer to another query, then the answer
          Bytes junk = r;
          junk[0] ^= 0x5A;
          sendto(udp_.fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        int via = mode_ == Mode::WrongPort ? other_.fd : udp_.fd;
        sendto(via, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      if (fds[1].revents) {
        Fd conn(accept(tcp_.fd, nullptr, nullptr));
        ++queries_;
        if (mode_ == Mode::Silent) {
          held.push_back(std::move(conn));
          continue;
        }
        timeval tv{2, 0};
        setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::uint8_t len2[2];
        if (recv(conn.fd, len2, 2, MSG_WAITALL) != 2) continue;
        Bytes q(static_cast<std::size_t>(len2[0] << 8 | len2[1]));
        if (recv(conn.fd, q.data(), q.size(), MSG_WAITALL) != static_cast<ssize_t>(q.size()) || q.size() < 12) continue;
        Bytes r = reply_to(q);
        Bytes framed = {static_cast<std::uint8_t>(r.size() >> 8), static_cast<std::uint8_t>(r.size())};
        framed.insert(framed.end(), r.begin(), r.end());
        send(conn.fd, framed.data(), framed.size(), MSG_NOSIGNAL);
      }
    }
  }

  Mode mode_;
  std::uint8_t tag_;
  std::size_t pad_;
  Fd udp_, other_, tcp_, stop_;
  SocketAddress address_;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// One UDP exchange from a client socket; nothing when no answer came within `wait`.
std::optional<Bytes> ask_udp(const SocketAddress& proxy, const Bytes& q, std::chrono::milliseconds wait = 3000ms) {
  Fd s(socket(AF_INET, SOCK_DGRAM, 0));
  socklen_t len;
  auto ss = sockaddr_of(proxy, len);
  sendto(s.fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  pollfd p{s.fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
  Bytes buf(65536);
  ssize_t n = recv(s.fd, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// From `source` (a 127.x address of this process's own) where given.
Fd connect_tcp(const SocketAddress& proxy, const std::string& source = "") {
  Fd s = source.empty() ? Fd(socket(AF_INET, SOCK_STREAM, 0)) : bound_socket(*make_socket_address(source, 0), SOCK_STREAM);
  socklen_t len;
  auto ss = sockaddr_of(proxy, len);
  EXPECT_EQ(connect(s.fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);
  timeval tv{12, 0};
  setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

void send_tcp(const Fd& s, const Bytes& q) {
  Bytes framed = {static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())};
  framed.insert(framed.end(), q.begin(), q.end());
  ASSERT_EQ(send(s.fd, framed.data(), framed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(framed.size()));
}

// The reply, or nothing when the proxy closed the connection first.
std::optional<Bytes> read_tcp(const Fd& s) {
  std::uint8_t len[2];
  if (recv(s.fd, len, 2, MSG_WAITALL) != 2) return std::nullopt;
  Bytes r(static_cast<std::size_t>(len[0] << 8 | len[1]));
  if (recv(s.fd, r.data(), r.size(), MSG_WAITALL) != static_cast<ssize_t>(r.size())) return std::nullopt;
  return r;
}

std::optional<Bytes> ask_tcp(const SocketAddress& proxy, const Bytes& q) {
  Fd s = connect_tcp(proxy);
  send_tcp(s, q);
  return read_tcp(s);
}

class DnsProxyTest : public ::testing::Test {
 protected:
  DnsProxyTest() : runtime_(4), lock_(runtime_.executor()) {
    listen_.address = own_ip(0);
    listen_.fallback_address.clear();  // a shared address; its use is tested in a namespace of its own
    proxy_address_ = *make_socket_address(listen_.address, 53);
    // Never the public resolvers: an empty pushed list falls back to an address of our own.
    upstreams_->fallback = {*make_socket_address(own_ip(3), 9)};
  }
  ~DnsProxyTest() override { stop(); }

  DnsProxyControl control() {
    return {lock_, proxy_, ads_mutex_, ads_counter_, upstreams_,
            [this](std::string_view line) {
              std::lock_guard l(log_mutex_);
              log_.emplace_back(line);
            },
            listen_, limits_};
  }
  bool start() { return runtime_.block_on(start_dns_proxy(control())); }
  void stop() { runtime_.block_on(stop_dns_proxy(control())); }
  void push(std::vector<SocketAddress> list) {
    std::lock_guard l(upstreams_->mutex);
    upstreams_->list = std::move(list);
  }
  std::uint64_t blocked() { return ads_blocked(ads_mutex_, ads_counter_); }

  async::Runtime runtime_;
  async::AsyncMutex lock_;
  std::optional<DnsProxy> proxy_;
  std::mutex ads_mutex_;
  std::shared_ptr<BlockedCounter> ads_counter_;
  std::shared_ptr<DnsUpstreams> upstreams_ = std::make_shared<DnsUpstreams>();
  DnsListen listen_;
  DnsProxyLimits limits_;
  SocketAddress proxy_address_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST(SocketAddressTest, ParsesAndPrints) {
  EXPECT_EQ(to_string(*parse_socket_address("10.8.0.1:53")), "10.8.0.1:53");
  EXPECT_EQ(to_string(*parse_socket_address("[2001:db8::1]:5353")), "[2001:db8::1]:5353");
  for (auto bad : {"10.8.0.1", "2001:db8::1:53", "[10.8.0.1]:53", "host:53", "1.2.3.4:65536", "1.2.3.4:", "1.2.3.4:5x"}) {
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
  }
  auto pub = public_resolvers();
  ASSERT_EQ(pub.size(), 2u);
  EXPECT_EQ(to_string(pub[0]), "8.8.8.8:53");
  EXPECT_EQ(to_string(pub[1]), "1.1.1.1:53");
  DnsUpstreams fresh;
  EXPECT_EQ(upstream_servers(fresh), pub);
}

TEST_F(DnsProxyTest, BlockedNamesGetNxdomainOverUdpAndTcpAndCountOnce) {
  FakeUpstream up(own_ip(1), Mode::Answer, 7);
  push({up.address()});
  ASSERT_TRUE(start());
  const Bytes q = query_for("Tracker.DoubleClick.net");
  std::atomic<std::uint64_t> scratch{0};
  const Bytes want = *check_blocked(q, scratch);

  EXPECT_EQ(ask_udp(proxy_address_, q), want);
  EXPECT_EQ(blocked(), 1u);
  EXPECT_EQ(ask_tcp(proxy_address_, q), want);
  EXPECT_EQ(blocked(), 2u);
  EXPECT_EQ(up.queries(), 0);

  // An allowed name goes to the upstream, unchanged, and its reply comes back unchanged.
  auto reply = ask_udp(proxy_address_, query_for("example.com"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[3], 7);
  EXPECT_EQ(blocked(), 2u);
}

// What an upstream sends that is not the answer is passed over while the attempt waits on, up
// to its 2 s; then the next upstream is asked.
TEST_F(DnsProxyTest, UdpSkipsUpstreamsThatMisbehave) {
  struct Case {
    const char* what;
    std::vector<std::optional<Mode>> modes;  // none: a closed port; the last answers with tag 9 unless it misbehaves
    std::size_t asked;                       // the first this many see the query, the others nothing
    std::optional<std::size_t> reply_size;
  };
  const std::size_t good = query_for("example.com").size();
  const std::vector<Case> cases = {
      {"wrong source port, then a good one", {Mode::WrongPort, Mode::Answer}, 2, good},
      {"a reply with another id, then a good one", {Mode::WrongId, Mode::Answer}, 2, good},
      {"a reply to another question, then a good one", {Mode::WrongQuestion, Mode::Answer}, 2, good},
      {"a stray datagram passed over, the answer after it taken", {Mode::JunkFirst, Mode::Silent}, 1, good},
      {"11-byte reply passed over, a 12-byte header without a question taken", {Mode::Short11, Mode::HeaderOnly}, 2, 12},
      {"silent upstream waited 2 s", {Mode::Silent, Mode::Answer}, 2, good},
      {"at most three upstreams, a closed port refusing at once", {std::nullopt, std::nullopt, std::nullopt, Mode::Answer}, 0,
       std::nullopt},
  };
  ASSERT_TRUE(start());
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<FakeUpstream>> ups;
    std::vector<SocketAddress> list;
    std::uint16_t closed_port = 9;
    for (const auto& mode : c.modes) {
      if (!mode) {
        list.push_back(*make_socket_address(own_ip(1), closed_port--));
        continue;
      }
      ups.push_back(std::make_unique<FakeUpstream>(own_ip(1), *mode, 9));
      list.push_back(ups.back()->address());
    }
    push(list);
    auto reply = ask_udp(proxy_address_, query_for("example.com"), 4000ms);
    EXPECT_EQ(reply ? std::optional(reply->size()) : std::nullopt, c.reply_size) << c.what;
    for (std::size_t i = 0; i < ups.size(); ++i) EXPECT_EQ(ups[i]->queries(), i < c.asked ? 1 : 0) << c.what << " " << i;
  }
}

TEST_F(DnsProxyTest, UdpReachesIpv6UpstreamsAndFallsBackWhenNothingWasPushed) {
  FakeUpstream v6("::1", Mode::Answer, 6);
  FakeUpstream fallback(own_ip(2), Mode::Answer, 5);
  upstreams_->fallback = {fallback.address()};
  ASSERT_TRUE(start());
  auto reply = ask_udp(proxy_address_, query_for("example.com"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[3], 5);

  push({v6.address()});
  reply = ask_udp(proxy_address_, query_for("example.com"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[3], 6);
  EXPECT_EQ(fallback.queries(), 1);
}

// The entries of a folder of /proc/self: its open descriptors ("fd"), its threads ("task").
std::size_t entries_of_this_process(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(std::filesystem::path("/proc/self") / folder)) ++n;
  return n;
}
std::size_t open_descriptors() { return entries_of_this_process("fd"); }

// A flood of queries for names that the upstream never answers fills the bound; an ordinary
// query, even from the flooding socket itself (so on the same receive loop), is still answered:
// the oldest waiting forward gives way.
TEST_F(DnsProxyTest, SlowNamesGiveWayToAnOrdinaryQuery) {
  FakeUpstream up(own_ip(1), Mode::SlowNames, 3);
  push({up.address()});
  limits_.forwards_in_flight = 64;  // a bound of its own, so the flood stays small
  ASSERT_TRUE(start());
  const std::size_t before = open_descriptors();

  // In rounds of 50 queries and a listed name: its answer says the round before it has been read
  // (and keeps the flood within the socket's buffer).
  Fd flood(socket(AF_INET, SOCK_DGRAM, 0));
  socklen_t len;
  auto ss = sockaddr_of(proxy_address_, len);
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 50; ++i) {
      Bytes q = query_for("q" + std::to_string(i) + ".slow.example", static_cast<std::uint16_t>(round * 50 + i));
      sendto(flood.fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    }
    const auto id = static_cast<std::uint16_t>(0xBE00 + round);
    Bytes listed = query_for("doubleclick.net", id);
    sendto(flood.fd, listed.data(), listed.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    pollfd p{flood.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << round;
    Bytes answer(512);
    ASSERT_GE(recv(flood.fd, answer.data(), answer.size(), 0), 12);
    EXPECT_EQ(answer[0] << 8 | answer[1], id);
    EXPECT_EQ(answer[3], 0x83);
  }
  EXPECT_GE(up.queries(), 64);  // the bound is full of slow forwards

  Bytes ordinary = query_for("fast.example", 0xF00D);
  sendto(flood.fd, ordinary.data(), ordinary.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  pollfd p{flood.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1500), 1) << "the ordinary query was turned away";
  Bytes answer(512);
  ASSERT_GE(recv(flood.fd, answer.data(), answer.size(), 0), 12);
  EXPECT_EQ(answer[0] << 8 | answer[1], 0xF00D);
  EXPECT_EQ(answer[3], 3);
  // The forwards that gave way let their sockets go: at most one per slot is held.
  EXPECT_LE(open_descriptors(), before + 1 + 64);  // the flood's own socket, a socket per forward
}

// An attacker that holds more connections than there are slots shuts nobody out: a new client
// takes the slot of the attacker's longest-idle connection (the source holding the most gives
// way, so another user's open connection stays), and idle connections are closed within a few
// seconds rather than at the 30 s limit.
TEST_F(DnsProxyTest, TcpHeldConnectionsGiveWayAndIdleOnesClose) {
  limits_.tcp_clients = 4;
  ASSERT_TRUE(start());
  const std::string user = own_ip(2), attacker = own_ip(3);
  const Bytes listed = query_for("ads.doubleclick.net");
  Fd kept = connect_tcp(proxy_address_, user);
  send_tcp(kept, listed);
  ASSERT_TRUE(read_tcp(kept));

  const auto held_from = std::chrono::steady_clock::now();
  std::vector<Fd> held;
  for (int i = 0; i < 6; ++i) held.push_back(connect_tcp(proxy_address_, attacker));
  {
    Fd fresh = connect_tcp(proxy_address_, user);
    send_tcp(fresh, listed);
    EXPECT_TRUE(read_tcp(fresh)) << "a new client was shut out";
  }
  send_tcp(kept, listed);
  EXPECT_TRUE(read_tcp(kept)) << "another user's connection gave way";

  for (auto& h : held) {
    std::uint8_t byte;
    EXPECT_EQ(recv(h.fd, &byte, 1, 0), 0) << "not closed: " << strerror(errno);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - held_from, 8s);
}

TEST_F(DnsProxyTest, OversizeAndEmptyDatagramsFromClients) {
  FakeUpstream up(own_ip(1), Mode::Answer, 4);
  push({up.address()});
  ASSERT_TRUE(start());
  Bytes huge = query_for("example.com");
  huge.resize(5000);
  EXPECT_FALSE(ask_udp(proxy_address_, huge, 300ms));
  EXPECT_FALSE(ask_udp(proxy_address_, {}, 300ms));  // forwarded; the fake ignores it
  EXPECT_EQ(up.queries(), 0);
  auto reply = ask_udp(proxy_address_, query_for("example.com"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[3], 4);
}

TEST_F(DnsProxyTest, OversizeDatagramCostsTheFailurePause) {
  ASSERT_TRUE(start());
  Bytes huge = query_for("example.com");
  huge.resize(5000);
  Bytes listed = query_for("ads.doubleclick.net");
  Fd s(socket(AF_INET, SOCK_DGRAM, 0));
  socklen_t len;
  auto ss = sockaddr_of(proxy_address_, len);
  // Back to back: the listed name, answered on the spot otherwise, waits out the pause.
  auto sent = std::chrono::steady_clock::now();
  sendto(s.fd, huge.data(), huge.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  sendto(s.fd, listed.data(), listed.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  pollfd p{s.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 20ms);
  Bytes buf(512);
  ASSERT_GT(recv(s.fd, buf.data(), buf.size(), 0), 3);
  EXPECT_EQ(buf[3] & 0x0f, 3);  // NXDOMAIN
}

TEST_F(DnsProxyTest, TcpServesQueriesInOrderAndClosesWhenNoUpstreamAnswers) {
  FakeUpstream a(own_ip(1), Mode::Answer, 1);
  ASSERT_TRUE(start());

  push({a.address()});
  Fd conn = connect_tcp(proxy_address_);
  send_tcp(conn, query_for("one.example", 1));
  send_tcp(conn, query_for("ads.doubleclick.net", 2));
  send_tcp(conn, query_for("three.example", 3));
  for (int id : {1, 2, 3}) {
    auto r = read_tcp(conn);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ((*r)[0] << 8 | (*r)[1], id);
    EXPECT_EQ((*r)[3], id == 2 ? 0x83 : 1);
  }

  // Two closed ports, then a good upstream that TCP must not try.
  push({*make_socket_address(own_ip(1), 9), *make_socket_address(own_ip(1), 7), a.address()});
  EXPECT_FALSE(ask_tcp(proxy_address_, query_for("example.com")));
  EXPECT_EQ(a.queries(), 2);

  // A silent upstream costs the 4 s attempt limit, then the next one answers.
  FakeUpstream silent(own_ip(2), Mode::Silent);
  push({silent.address(), a.address()});
  auto r = ask_tcp(proxy_address_, query_for("example.com"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[3], 1);
}

TEST_F(DnsProxyTest, StartKeepsStopEmptiesAndRestartBindsAtOnce) {
  FakeUpstream silent(own_ip(1), Mode::Silent);
  push({silent.address()});
  EXPECT_EQ(blocked(), 0u);
  ASSERT_TRUE(start());
  auto first = ads_counter_;
  ASSERT_TRUE(first);
  ASSERT_TRUE(ask_udp(proxy_address_, query_for("doubleclick.net")));
  ASSERT_TRUE(start());  // kept, counter goes on
  EXPECT_EQ(ads_counter_, first);
  EXPECT_EQ(blocked(), 1u);

  // A query in flight (waiting on the silent upstream) and an open client connection must not
  // keep the address from binding again.
  Fd idle = connect_tcp(proxy_address_);
  Fd udp_client(socket(AF_INET, SOCK_DGRAM, 0));
  socklen_t len;
  auto ss = sockaddr_of(proxy_address_, len);
  Bytes q = query_for("example.com");
  sendto(udp_client.fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  for (int attempt = 0; attempt < 200 && silent.queries() == 0; ++attempt) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(silent.queries(), 1) << "the query never reached the upstream";

  stop();
  EXPECT_FALSE(ads_counter_);
  EXPECT_EQ(blocked(), 0u);
  EXPECT_EQ(first->load(), 1u);
  ASSERT_TRUE(start());
  EXPECT_NE(ads_counter_, first);
  EXPECT_EQ(blocked(), 0u);
  ASSERT_TRUE(ask_tcp(proxy_address_, query_for("doubleclick.net")));
  EXPECT_EQ(blocked(), 1u);
  EXPECT_TRUE(log_.empty());
  stop();
  stop();  // nothing runs: nothing happens
}

std::size_t threads_of_this_process() { return entries_of_this_process("task"); }

TEST_F(DnsProxyTest, StopEndsTheLoopsAndTheirForwardsInFlight) {
  FakeUpstream silent(own_ip(1), Mode::Silent);
  push({silent.address()});
  // A first run with nothing in flight: the runtime keeps what its event loop opened for TCP.
  ASSERT_TRUE(start());
  stop();
  const std::size_t descriptors = open_descriptors(), threads = threads_of_this_process();
  for (int cycle = 0; cycle < 2; ++cycle) {
    ASSERT_TRUE(start());
    Fd client(socket(AF_INET, SOCK_DGRAM, 0));
    socklen_t len;
    auto ss = sockaddr_of(proxy_address_, len);
    for (int i = 0; i < 20; ++i) {
      Bytes q = query_for("waiting.example", static_cast<std::uint16_t>(i));
      sendto(client.fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    }
    for (int attempt = 0; attempt < 200 && silent.queries() < 20 * (cycle + 1); ++attempt) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(silent.queries(), 20 * (cycle + 1));
    stop();
    // Nothing of the proxy is left: no socket of a forward waiting out its 2 s, no loop thread.
    // (At most: what the runtime still closed after the first stop may be counted in the first
    // figure, and it has gone since.)
    EXPECT_LE(open_descriptors(), descriptors + 1) << cycle;  // the client's own
    EXPECT_EQ(threads_of_this_process(), threads) << cycle;
  }
}

TEST_F(DnsProxyTest, BindFailureLogsOnceAndLeavesNoSocket) {
  Fd taken = bound_socket(proxy_address_, SOCK_STREAM);
  ASSERT_EQ(listen(taken.fd, 1), 0);
  EXPECT_FALSE(start());
  EXPECT_FALSE(proxy_);
  EXPECT_FALSE(ads_counter_);
  EXPECT_EQ(log_, std::vector<std::string>{"dns forwarder: Address already in use"});
  // The UDP port bound before the failure was let go.
  Fd udp = bound_socket(proxy_address_, SOCK_DGRAM);
}

// A UDP datagram with a source of the sender's choosing, through a raw socket (as root).
void send_forged(const SocketAddress& from, const SocketAddress& to, const Bytes& payload) {
  Fd raw(socket(AF_INET, SOCK_RAW, IPPROTO_RAW));  // the kernel fills in the IP length and checksum
  ASSERT_GE(raw.fd, 0) << strerror(errno);
  const std::size_t udp_length = 8 + payload.size();
  Bytes packet = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, IPPROTO_UDP, 0, 0};
  packet.insert(packet.end(), from.ip.begin(), from.ip.begin() + 4);
  packet.insert(packet.end(), to.ip.begin(), to.ip.begin() + 4);
  packet.insert(packet.end(), {static_cast<std::uint8_t>(from.port >> 8), static_cast<std::uint8_t>(from.port),
                               static_cast<std::uint8_t>(to.port >> 8), static_cast<std::uint8_t>(to.port),
                               static_cast<std::uint8_t>(udp_length >> 8), static_cast<std::uint8_t>(udp_length), 0, 0});
  packet.insert(packet.end(), payload.begin(), payload.end());
  socklen_t len;
  auto ss = sockaddr_of(to, len);
  ASSERT_EQ(sendto(raw.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
            static_cast<ssize_t>(packet.size()))
      << strerror(errno);
}

// A message with the response flag set is never answered: not from a client, and not one forged
// with the proxy's own address as its source, which would have it answer itself without end (or,
// for a name that is not listed, go round through the upstream).
TEST_F(DnsProxyTest, ResponsesAreNeverAnswered) {
  FakeUpstream up(own_ip(1), Mode::Answer, 2);
  push({up.address()});
  ASSERT_TRUE(start());
  for (const char* name : {"ads.doubleclick.net", "example.com"}) {
    Bytes response = query_for(name);
    response[2] |= 0x80;
    EXPECT_FALSE(ask_udp(proxy_address_, response, 300ms)) << name;
    EXPECT_FALSE(ask_tcp(proxy_address_, response)) << name;  // closed unanswered
    send_forged(proxy_address_, proxy_address_, response);
  }
  // Nothing to wait for but time: a loop would have raised the counters by thousands by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(blocked(), 0u);
  EXPECT_EQ(up.queries(), 0);
  // Queries are answered as ever.
  EXPECT_TRUE(ask_udp(proxy_address_, query_for("ads.doubleclick.net")));
  EXPECT_TRUE(ask_udp(proxy_address_, query_for("example.com")));
  EXPECT_EQ(blocked(), 1u);
  EXPECT_EQ(up.queries(), 1);
}

// The UDP sockets of this process, from /proc/net/udp as any user may read it (only this
// process's own, found by inode, so that the spray never reaches another program).
std::vector<SocketAddress> own_udp_sockets() {
  std::set<std::string> inodes;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<SocketAddress> found;
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, skip, inode;
    fields >> slot >> local >> remote;
    for (int i = 0; i < 6; ++i) fields >> skip;
    fields >> inode;
    if (!inodes.contains(inode) || local.size() != 13) continue;
    std::uint32_t ip = static_cast<std::uint32_t>(std::stoul(local.substr(0, 8), nullptr, 16));  // as in memory
    auto port = static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16));
    SocketAddress a;
    std::memcpy(a.ip.data(), &ip, 4);
    if (ip == 0) a.ip = {127, 0, 0, 1};  // bound to the wildcard: reachable on loopback
    a.port = port;
    found.push_back(a);
  }
  return found;
}

// A local user sprays junk, and answers of its own making, at every forwarding port it can read
// while queries wait on a slow upstream: the kernel drops them (the sockets are connected), and
// every query gets the upstream's answer.
TEST_F(DnsProxyTest, JunkSprayedAtTheForwardingPortsFailsNoQuery) {
  FakeUpstream up(own_ip(1), Mode::Delayed, 8);
  push({up.address()});
  ASSERT_TRUE(start());
  constexpr int kClients = 20;
  std::vector<Fd> clients;
  std::set<std::uint16_t> spared = {53, up.address().port};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(socket(AF_INET, SOCK_DGRAM, 0));
    SocketAddress any = *make_socket_address("0.0.0.0", 0);
    socklen_t len;
    auto ss = sockaddr_of(any, len);
    ASSERT_EQ(bind(clients.back().fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    spared.insert(local_address(clients.back().fd).port);
  }
  auto name_of = [](int i) { return "name" + std::to_string(i) + ".example"; };
  std::vector<Bytes> forged(4, query_for("junk.example")), poisoned;  // junk: a response header, then noise
  for (auto& fake : forged) fake[2] |= 0x80;
  for (int i = 0; i < kClients; ++i) {
    poisoned.push_back(query_for(name_of(i), static_cast<std::uint16_t>(i)));
    poisoned.back()[2] |= 0x80;
    poisoned.back()[3] = 0xEE;
  }
  std::atomic<bool> spraying = true;
  std::atomic<int> sprayed = 0;
  std::thread attacker([&] {
    Fd s(socket(AF_INET, SOCK_DGRAM, 0));
    std::minstd_rand random(7);
    const auto until = std::chrono::steady_clock::now() + 2 * FakeUpstream::kDelay;
    while (spraying && std::chrono::steady_clock::now() < until) {
      for (const auto& target : own_udp_sockets()) {
        if (spared.contains(target.port)) continue;
        socklen_t len;
        auto ss = sockaddr_of(target, len);
        for (auto& fake : forged) {
          for (std::size_t at = 12; at < fake.size(); ++at) fake[at] = static_cast<std::uint8_t>(random());
          if (sendto(s.fd, fake.data(), fake.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) > 0) ++sprayed;
        }
        // Answers as the upstream would give them, had the attacker guessed what is asked.
        for (const auto& fake : poisoned) sendto(s.fd, fake.data(), fake.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
      }
    }
  });
  for (int i = 0; i < kClients; ++i) {
    Bytes q = query_for(name_of(i), static_cast<std::uint16_t>(i));
    socklen_t len;
    auto ss = sockaddr_of(proxy_address_, len);
    sendto(clients[i].fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    pollfd p{clients[i].fd, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1) continue;
    Bytes buf(512);
    ssize_t n = recv(clients[i].fd, buf.data(), buf.size(), 0);
    if (n >= 12 && (buf[0] << 8 | buf[1]) == i && buf[3] == 8) ++answered;
  }
  spraying = false;
  attacker.join();
  EXPECT_GT(sprayed.load(), 0);
  EXPECT_EQ(answered, kClients);
}

Bytes with_edns(Bytes q, std::uint16_t size) {
  q[11] = 1;
  q.insert(q.end(), {0, 0, 41, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 0, 0, 0, 0, 0, 0});
  return q;
}

// An answer longer than the client takes over UDP (its EDNS size, 512 without one, never more
// than 4,096 bytes) reaches it truncated, as the header and the question, so that it asks again
// over TCP at once; over TCP it comes whole.
TEST_F(DnsProxyTest, AnswersLongerThanTheClientTakesGoTruncated) {
  struct Case {
    std::optional<std::uint16_t> edns;
    std::size_t answer;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 512, false}, {std::nullopt, 600, true}, {100, 600, true},   {1232, 1232, false},
      {1232, 1300, true},         {8192, 4096, false},       {8192, 5000, true}, {65535, 9000, true},
  };
  ASSERT_TRUE(start());
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.edns.value_or(0)) + "/" + std::to_string(c.answer);
    FakeUpstream up(own_ip(1), Mode::Padded, 4, c.answer);
    push({up.address()});
    const Bytes plain = query_for("large.example");
    const Bytes q = c.edns ? with_edns(plain, *c.edns) : plain;
    auto reply = ask_udp(proxy_address_, q);
    ASSERT_TRUE(reply) << what;
    if (!c.truncated) {
      EXPECT_EQ(reply->size(), c.answer) << what;
      EXPECT_EQ((*reply)[2] & 0x02, 0) << what;
      continue;
    }
    ASSERT_EQ(reply->size(), plain.size()) << what;
    EXPECT_EQ((*reply)[2], 0x83) << what;  // response, recursion desired, truncated
    EXPECT_EQ((*reply)[3], 4) << what;     // the upstream's own byte
    EXPECT_TRUE(std::equal(reply->begin() + 12, reply->end(), plain.begin() + 12)) << what;
    EXPECT_EQ(Bytes(reply->begin() + 4, reply->begin() + 12), Bytes({0, 1, 0, 0, 0, 0, 0, 0})) << what;
    auto whole = ask_tcp(proxy_address_, q);
    ASSERT_TRUE(whole) << what;
    EXPECT_EQ(whole->size(), c.answer) << what;
  }
}

}  // namespace
}  // namespace tvx::service
