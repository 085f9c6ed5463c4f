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
  const unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(100 + (pid >> 16) % 100) + "." + std::to_string((pid >> 8) & 0xff) + "." +
         std::to_string(((pid & 0xff) * 4 + static_cast<unsigned>(host)) % 250 + 1);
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
// its response bit set and byte 3 holding the upstream's tag.
enum class Mode { Answer, Silent, WrongPort, WrongId, Short11, Exact12, Oversize };

class FakeUpstream {
 public:
  FakeUpstream(const std::string& ip, Mode mode, std::uint8_t tag = 0)
      : mode_(mode), tag_(tag), udp_(bound_socket(*make_socket_address(ip, 0), SOCK_DGRAM)),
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
  Bytes reply_to(const Bytes& q) const {
    switch (mode_) {
      case Mode::Short11: return Bytes(11, 0xAB);
      case Mode::Exact12: return Bytes(q.begin(), q.begin() + 12);
      case Mode::Oversize: return Bytes(5000, 0xCD);
      default: {
        Bytes r = q;
        r[2] |= 0x80;
        r[3] = tag_;
        if (mode_ == Mode::WrongId) r[1] ^= 1;
        return r;
      }
    }
  }
  void serve() {
    std::vector<Fd> held;  // TCP connections a silent upstream never answers
    for (;;) {
      pollfd fds[3] = {{udp_.fd, POLLIN, 0}, {tcp_.fd, POLLIN, 0}, {stop_.fd, POLLIN, 0}};
      if (poll(fds, 3, 10000) <= 0 || fds[2].revents) return;
      if (fds[0].revents) {
        Bytes buf(65536);
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(udp_.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 12) continue;
        buf.resize(static_cast<std::size_t>(n));
        ++queries_;
        if (mode_ == Mode::Silent) continue;
        Bytes r = reply_to(buf);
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

Fd connect_tcp(const SocketAddress& proxy) {
  Fd s(socket(AF_INET, SOCK_STREAM, 0));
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

TEST_F(DnsProxyTest, UdpSkipsUpstreamsThatMisbehave) {
  struct Case {
    const char* what;
    std::vector<Mode> modes;  // the last one answers with tag 9 unless it misbehaves
    std::optional<std::size_t> reply_size;
  };
  const std::size_t good = query_for("example.com").size();
  const std::vector<Case> cases = {
      {"wrong source port, then a good one", {Mode::WrongPort, Mode::Answer}, good},
      {"a reply with another id, then a good one", {Mode::WrongId, Mode::Answer}, good},
      {"11-byte reply refused, 12-byte reply taken", {Mode::Short11, Mode::Exact12}, 12},
      {"reply over 4096 bytes refused", {Mode::Oversize, Mode::Answer}, good},
      {"silent upstream waited 2 s", {Mode::Silent, Mode::Answer}, good},
      {"at most three upstreams", {Mode::Short11, Mode::Short11, Mode::Short11, Mode::Answer}, std::nullopt},
  };
  ASSERT_TRUE(start());
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<FakeUpstream>> ups;
    std::vector<SocketAddress> list;
    for (std::size_t i = 0; i < c.modes.size(); ++i) {
      ups.push_back(std::make_unique<FakeUpstream>(own_ip(1), c.modes[i], 9));
      list.push_back(ups.back()->address());
    }
    push(list);
    auto reply = ask_udp(proxy_address_, query_for("example.com"), 4000ms);
    EXPECT_EQ(reply ? std::optional(reply->size()) : std::nullopt, c.reply_size) << c.what;
    if (c.modes.size() > 3) {
      EXPECT_EQ(ups[3]->queries(), 0) << c.what;
    }
    for (std::size_t i = 0; i < std::min<std::size_t>(ups.size(), 3); ++i) EXPECT_EQ(ups[i]->queries(), 1) << c.what << " " << i;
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

TEST_F(DnsProxyTest, FloodOfForwardsStaysWithinTheBound) {
  FakeUpstream silent(own_ip(1), Mode::Silent);
  push({silent.address()});
  limits_.forwards_in_flight = 64;  // a bound of its own, so the flood stays small
  ASSERT_TRUE(start());
  const std::size_t before = open_descriptors();

  // One client socket, so the whole flood lands on one receive loop, in rounds of 50 queries
  // and a listed name: its answer says the round before it has been read (and keeps the flood
  // within the socket's buffer).
  Fd flood(socket(AF_INET, SOCK_DGRAM, 0));
  socklen_t len;
  auto ss = sockaddr_of(proxy_address_, len);
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 50; ++i) {
      Bytes q = query_for("flood.example", static_cast<std::uint16_t>(round * 50 + i));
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

  // Forwards beyond the bound were refused (no answer, as for a failed forward), so the silent
  // upstream saw at most the bound and the proxy holds at most a socket for each.
  EXPECT_LE(silent.queries(), 64);
  EXPECT_GT(silent.queries(), 0);
  EXPECT_LE(open_descriptors(), before + 1 + 64);  // the flood's own socket, a socket per forward
  // Other clients are still served.
  EXPECT_TRUE(ask_udp(proxy_address_, query_for("ads.doubleclick.net")));
  EXPECT_TRUE(ask_tcp(proxy_address_, query_for("ads.doubleclick.net")));
}

TEST_F(DnsProxyTest, TcpClientsBeyondTheBoundAreClosedAtOnce) {
  limits_.tcp_clients = 2;
  ASSERT_TRUE(start());
  Fd first = connect_tcp(proxy_address_), second = connect_tcp(proxy_address_);
  send_tcp(first, query_for("ads.doubleclick.net"));
  ASSERT_TRUE(read_tcp(first));  // both are being served (the second one is accepted after it)
  Fd third = connect_tcp(proxy_address_);
  send_tcp(third, query_for("ads.doubleclick.net"));
  EXPECT_FALSE(read_tcp(third));  // closed without an answer, as when no upstream answers

  // A served client that leaves makes room for the next.
  first = Fd(-1);
  std::optional<Bytes> answer;
  for (int attempt = 0; attempt < 50 && !answer; ++attempt) {
    answer = ask_tcp(proxy_address_, query_for("ads.doubleclick.net"));
    if (!answer) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(answer);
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
  std::this_thread::sleep_for(100ms);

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
    EXPECT_EQ(open_descriptors(), descriptors + 1) << cycle;  // the client's own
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

}  // namespace
}  // namespace tvx::service
