#include "service/dnsproxy.hpp"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <charconv>
#include <chrono>
#include <expected>
#include <random>
#include <span>
#include <system_error>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "base/async.hpp"
#include "service/block_list.hpp"

namespace tvx::service {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Strand = asio::strand<asio::any_io_executor>;
using async::Task;

namespace {

constexpr std::size_t kUdpBuffer = 4096;
constexpr std::size_t kUdpUpstreams = 3;
constexpr std::size_t kTcpUpstreams = 2;
constexpr std::size_t kShortestReply = 12;
constexpr auto kFailurePause = 20ms;
constexpr auto kUdpAttempt = 2s;
constexpr auto kTcpAttempt = 4s;
constexpr auto kTcpClient = 30s;

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

asio::ip::address to_ip(const SocketAddress& a) {
  if (a.v6) return asio::ip::address_v6(a.ip);
  return asio::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]});
}

// One datagram into `buffer`. A datagram longer than the buffer is a failure: it is never
// passed on cut short.
std::expected<std::size_t, std::error_code> receive_datagram(int fd, std::span<std::uint8_t> buffer, udp::endpoint& from) {
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = from.data();
  msg.msg_namelen = static_cast<socklen_t>(from.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (msg.msg_flags & MSG_TRUNC) return std::unexpected(std::make_error_code(std::errc::message_size));
  from.resize(msg.msg_namelen);
  return static_cast<std::size_t>(n);
}

bool send_datagram(int fd, std::span<const std::uint8_t> message, const udp::endpoint& to) {
  ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(), static_cast<socklen_t>(to.size()));
  return n == static_cast<ssize_t>(message.size());
}

// One upstream socket: a port chosen at random by the system when it was bound, its reply
// buffer and the timer of its attempt.
struct UpstreamSocket : std::enable_shared_from_this<UpstreamSocket> {
  explicit UpstreamSocket(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  udp::socket socket;
  asio::steady_timer timer;
  std::uint64_t attempt = 0;  // tells a late timer of an earlier attempt from the current one
  int uses = 0;
  bool v6 = false;
  std::array<std::uint8_t, kUdpBuffer> reply;
};

// The forwards in flight, all receive loops together.
struct ForwardBound {
  explicit ForwardBound(std::size_t l) : limit(l) {}
  const std::size_t limit;
  std::atomic<std::size_t> in_flight{0};
};

// The forwards of one receive loop, each attempt on a socket of its own. A socket that served a
// clean exchange is kept for a few more and handed out at random; one whose attempt failed (a
// late or foreign datagram may still come) is closed.
class ForwardPool {
 public:
  ForwardPool(asio::any_io_executor ex, std::shared_ptr<ForwardBound> bound)
      : executor_(std::move(ex)), bound_(std::move(bound)), random_(std::random_device{}()) {}

  bool try_begin() {
    if (bound_->in_flight.fetch_add(1, std::memory_order_relaxed) < bound_->limit) return true;
    bound_->in_flight.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void end() { bound_->in_flight.fetch_sub(1, std::memory_order_relaxed); }

  std::shared_ptr<UpstreamSocket> take(const udp& protocol) {
    auto& kept = protocol == udp::v6() ? kept_v6_ : kept_v4_;
    if (!kept.empty()) {
      std::swap(kept[random_() % kept.size()], kept.back());
      auto s = std::move(kept.back());
      kept.pop_back();
      return s;
    }
    auto s = std::make_shared<UpstreamSocket>(executor_);
    s->v6 = protocol == udp::v6();
    std::error_code ec;
    s->socket.open(protocol, ec);
    if (!ec) s->socket.bind(udp::endpoint(protocol, 0), ec);
    if (!ec) s->socket.non_blocking(true, ec);
    if (ec) return nullptr;
    return s;
  }
  void give_back(std::shared_ptr<UpstreamSocket> s) {
    auto& kept = s->v6 ? kept_v6_ : kept_v4_;  // known, not asked of the system for every forward
    if (++s->uses < kUsesPerSocket && kept.size() < kKept) kept.push_back(std::move(s));
  }

 private:
  static constexpr int kUsesPerSocket = 8;
  static constexpr std::size_t kKept = 64;

  asio::any_io_executor executor_;
  std::shared_ptr<ForwardBound> bound_;
  std::minstd_rand random_;
  std::vector<std::shared_ptr<UpstreamSocket>> kept_v4_, kept_v6_;
};

// One UDP listening socket and what its receive loop owns: everything here is used on the loop's
// own thread only (the loop, its forwards and the stop), so nothing needs a lock.
struct UdpLoop {
  UdpLoop(udp::socket s, std::shared_ptr<ForwardBound> bound)
      : socket(std::move(s)), pool(socket.get_executor(), std::move(bound)) {}

  // Answers sent after the stop closed the socket are dropped.
  void send_to(std::span<const std::uint8_t> message, const udp::endpoint& to) {
    if (socket.is_open()) send_datagram(socket.native_handle(), message, to);
  }

  udp::socket socket;
  ForwardPool pool;
  bool stopped = false;
};

// Up to kSize datagrams received with one recvmmsg; listed queries are answered where they lie
// and go back with one sendmmsg, so the blocked path allocates nothing.
struct DatagramBatch {
  static constexpr std::size_t kSize = 32;

  std::expected<std::size_t, std::error_code> receive(int fd) {
    for (std::size_t i = 0; i < kSize; ++i) {
      iovs[i] = {buffers[i].data(), buffers[i].size()};
      headers[i] = {};
      headers[i].msg_hdr.msg_name = &names[i];
      headers[i].msg_hdr.msg_namelen = sizeof(names[i]);
      headers[i].msg_hdr.msg_iov = &iovs[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    answers = 0;
    int n = ::recvmmsg(fd, headers.data(), kSize, MSG_DONTWAIT, nullptr);
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return static_cast<std::size_t>(n);
  }
  // The i-th datagram, none when it was longer than the buffer.
  std::optional<std::span<std::uint8_t>> message(std::size_t i) {
    if (headers[i].msg_hdr.msg_flags & MSG_TRUNC) return std::nullopt;
    return std::span<std::uint8_t>(buffers[i].data(), headers[i].msg_len);
  }
  udp::endpoint sender(std::size_t i) const {
    udp::endpoint from;
    std::memcpy(from.data(), &names[i], std::min<std::size_t>(headers[i].msg_hdr.msg_namelen, from.capacity()));
    from.resize(headers[i].msg_hdr.msg_namelen);
    return from;
  }
  // The i-th datagram, now an answer of `size` bytes, goes back to its sender.
  void answer(std::size_t i, std::size_t size) {
    iovs[i].iov_len = size;
    out[answers] = {};
    out[answers].msg_hdr.msg_name = &names[i];
    out[answers].msg_hdr.msg_namelen = headers[i].msg_hdr.msg_namelen;
    out[answers].msg_hdr.msg_iov = &iovs[i];
    out[answers].msg_hdr.msg_iovlen = 1;
    ++answers;
  }
  // Best effort, as a single answer is: an answer the socket refuses is dropped, not the rest.
  void send_answers(int fd) {
    std::size_t sent = 0;
    while (sent < answers) {
      int n = ::sendmmsg(fd, out.data() + sent, static_cast<unsigned>(answers - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
      sent += n > 0 ? static_cast<std::size_t>(n) : 1;
    }
    answers = 0;
  }

  std::array<std::array<std::uint8_t, kUdpBuffer>, kSize> buffers;
  std::array<sockaddr_storage, kSize> names;
  std::array<iovec, kSize> iovs;
  std::array<mmsghdr, kSize> headers;
  std::array<mmsghdr, kSize> out;
  std::size_t answers = 0;
};

Task<void> pause_after_failure() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kFailurePause);
  co_await timer.async_wait(nothrow);
}

}  // namespace

// One loop. Stopping runs `close` on the loop's executor: it sets the loop's flag and closes its
// socket, which ends the wait in progress (a 20 ms pause runs out by itself). The TCP accept loop
// runs on a strand of the runtime. A UDP receive loop has an event loop of its own, run by one
// thread: the thread that sees a datagram arrive reads it, answers it or forwards it, and takes
// the upstream's reply, with no hand-over between threads.
struct DnsProxyTask {
  explicit DnsProxyTask(Strand s) : executor(std::move(s)) {}
  DnsProxyTask() : context(std::make_unique<asio::io_context>(1)), executor(context->get_executor()) {}
  DnsProxyTask(const DnsProxyTask&) = delete;
  DnsProxyTask& operator=(const DnsProxyTask&) = delete;
  // The loop's thread ends at once; forwards still in flight end with its event loop. Nothing
  // that runs on that thread holds the task, so this never runs there.
  ~DnsProxyTask() {
    if (!thread.joinable()) return;
    context->stop();
    thread.join();
  }
  void run_thread() {
    thread = std::thread([context = context.get()] { context->run(); });
  }

  std::unique_ptr<asio::io_context> context;  // a UDP loop's own, outlives everything bound to it
  asio::any_io_executor executor;
  bool stopped = false;
  std::function<void()> close;
  std::thread thread;
};

std::optional<SocketAddress> make_socket_address(std::string_view ip, std::uint16_t port) {
  std::string text(ip);
  SocketAddress a;
  a.port = port;
  if (inet_pton(AF_INET, text.c_str(), a.ip.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, text.c_str(), a.ip.data()) == 1) return a;
  return std::nullopt;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  bool bracketed = host.starts_with('[') && host.ends_with(']');
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty()) return std::nullopt;
  auto a = make_socket_address(host, port);
  if (!a || a->v6 != bracketed) return std::nullopt;
  return a;
}

std::string to_string(const SocketAddress& a) {
  std::string ip = to_ip(a).to_string();
  return (a.v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(a.port);
}

std::vector<SocketAddress> public_resolvers() {
  return {*parse_socket_address("8.8.8.8:53"), *parse_socket_address("1.1.1.1:53")};
}

std::vector<SocketAddress> upstream_servers(DnsUpstreams& upstreams) {
  std::vector<SocketAddress> list;
  {
    std::lock_guard lock(upstreams.mutex);
    list = upstreams.list;
  }
  return list.empty() ? upstreams.fallback : list;
}

std::uint64_t ads_blocked(std::mutex& ads_counter_mutex, const std::shared_ptr<BlockedCounter>& ads_counter) {
  std::lock_guard lock(ads_counter_mutex);
  return ads_counter ? ads_counter->load() : 0;
}

namespace {

// One UDP exchange with one upstream: a reply must come from exactly its address and port, be
// at least 12 bytes and carry the query's id; the first datagram decides. Gives the reply's size
// (in `s.reply`); `s` is clean for another exchange only then.
Task<std::optional<std::size_t>> udp_attempt(UpstreamSocket& s, std::span<const std::uint8_t> query,
                                             const udp::endpoint& upstream) {
  const int fd = s.socket.native_handle();
  udp::endpoint from;
  while (receive_datagram(fd, s.reply, from)) {
  }  // a duplicate of an earlier reply is no answer to this query
  if (query.size() < 2 || !send_datagram(fd, query, upstream)) co_return std::nullopt;

  const std::uint64_t attempt = ++s.attempt;
  s.timer.expires_after(kUdpAttempt);
  // The handler keeps the socket alive: it may run after the attempt, even after a clean one.
  s.timer.async_wait([socket = s.shared_from_this(), attempt](std::error_code ec) {
    if (!ec && socket->attempt == attempt) socket->socket.cancel();
  });
  auto [ec] = co_await s.socket.async_wait(udp::socket::wait_read, nothrow);
  s.timer.cancel();
  if (ec) co_return std::nullopt;

  auto got = receive_datagram(fd, s.reply, from);
  if (!got || from != upstream || *got < kShortestReply || s.reply[0] != query[0] || s.reply[1] != query[1]) {
    co_return std::nullopt;
  }
  co_return *got;
}

// Forwards a query that is not on the block list (the receive loop answers those itself). The
// loop counted it in flight before spawning it.
Task<void> forward_udp_query(DnsMessage query, udp::endpoint client, std::shared_ptr<DnsUpstreams> upstreams,
                             std::shared_ptr<UdpLoop> loop) {
  struct InFlight {
    ForwardPool& pool;
    ~InFlight() { pool.end(); }
  } in_flight{loop->pool};
  auto servers = upstream_servers(*upstreams);
  servers.resize(std::min(servers.size(), kUdpUpstreams));
  for (const auto& server : servers) {
    const udp::endpoint upstream(to_ip(server), server.port);
    auto socket = loop->pool.take(upstream.protocol());
    if (!socket) continue;
    auto got = co_await udp_attempt(*socket, query, upstream);
    if (got) {
      loop->send_to(std::span(socket->reply.data(), *got), client);
      loop->pool.give_back(std::move(socket));
      co_return;
    }
    std::error_code ignored;
    socket->socket.close(ignored);
  }
}

Task<void> run_udp_proxy(std::shared_ptr<UdpLoop> loop, std::shared_ptr<DnsUpstreams> upstreams,
                         std::shared_ptr<BlockedCounter> counter) {
  auto batch_storage = std::make_unique<DatagramBatch>();
  auto& batch = *batch_storage;
  const int fd = loop->socket.native_handle();
  while (!loop->stopped) {
    auto [ec] = co_await loop->socket.async_wait(udp::socket::wait_read, nothrow);
    if (loop->stopped) break;
    if (ec) {
      co_await pause_after_failure();
      continue;
    }
    // Take every datagram that is waiting before waiting again, a batch per system call.
    for (;;) {
      auto got = batch.receive(fd);
      if (!got) {
        if (got.error() != std::errc::operation_would_block && got.error() != std::errc::resource_unavailable_try_again) {
          co_await pause_after_failure();
        }
        break;
      }
      for (std::size_t i = 0; i < *got; ++i) {
        auto query = batch.message(i);
        if (!query) {
          // Longer than the buffer: a failed receive, never passed on cut. Like every failed
          // receive it costs a pause before the next datagram is looked at.
          batch.send_answers(fd);
          co_await pause_after_failure();
          if (loop->stopped) co_return;
          continue;
        }
        // A listed name is answered on the spot: the check is a few hash look-ups, far cheaper
        // than a task of its own.
        if (auto size = check_blocked_in_place(*query, *counter)) {
          batch.answer(i, *size);
          continue;
        }
        // Beyond the bound a query is treated as a failed forward: no answer, and the client's
        // own time-out applies.
        if (!loop->pool.try_begin()) continue;
        asio::co_spawn(loop->socket.get_executor(),
                       forward_udp_query(DnsMessage(query->begin(), query->end()), batch.sender(i), upstreams, loop),
                       asio::detached);
      }
      batch.send_answers(fd);
      if (*got < DatagramBatch::kSize) break;  // drained
    }
  }
}

Task<bool> read_message(tcp::socket& socket, DnsMessage& message) {
  std::array<std::uint8_t, 2> length{};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(length), nothrow);
  if (ec) co_return false;
  message.resize(static_cast<std::size_t>(length[0] << 8 | length[1]));
  auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(message), nothrow);
  co_return !ec2;
}

Task<bool> write_message(tcp::socket& socket, const DnsMessage& message) {
  const std::array<std::uint8_t, 2> length = {static_cast<std::uint8_t>(message.size() >> 8),
                                              static_cast<std::uint8_t>(message.size())};
  const std::array<asio::const_buffer, 2> parts = {asio::buffer(length), asio::buffer(message)};
  auto [ec, n] = co_await asio::async_write(socket, parts, nothrow);
  co_return !ec;
}

Task<std::optional<DnsMessage>> tcp_exchange(tcp::socket& socket, const DnsMessage& query, const tcp::endpoint& upstream) {
  auto [ec] = co_await socket.async_connect(upstream, nothrow);
  DnsMessage reply;
  if (ec || !co_await write_message(socket, query) || !co_await read_message(socket, reply)) co_return std::nullopt;
  co_return reply;
}

// One TCP exchange with one upstream on a connection of its own, within the attempt's limit.
Task<std::optional<DnsMessage>> tcp_attempt(const DnsMessage& query, const tcp::endpoint& upstream) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer timer(ex, kTcpAttempt);
  auto result = co_await (tcp_exchange(socket, query, upstream) || timer.async_wait(nothrow));
  if (result.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(result));
}

Task<void> serve_tcp_client(tcp::socket& client, std::shared_ptr<DnsUpstreams> upstreams, std::shared_ptr<BlockedCounter> counter) {
  DnsMessage query;
  while (co_await read_message(client, query)) {
    std::optional<DnsMessage> reply = check_blocked(query, *counter);
    if (!reply) {
      auto servers = upstream_servers(*upstreams);
      servers.resize(std::min(servers.size(), kTcpUpstreams));
      for (const auto& server : servers) {
        reply = co_await tcp_attempt(query, tcp::endpoint(to_ip(server), server.port));
        if (reply) break;
      }
    }
    if (!reply || !co_await write_message(client, *reply)) co_return;
  }
}

Task<void> serve_tcp_client_within_limit(tcp::socket client, std::shared_ptr<DnsUpstreams> upstreams,
                                         std::shared_ptr<BlockedCounter> counter) {
  asio::steady_timer limit(client.get_executor(), kTcpClient);
  co_await (serve_tcp_client(client, std::move(upstreams), std::move(counter)) || limit.async_wait(nothrow));
}

Task<void> run_tcp_proxy(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<DnsUpstreams> upstreams,
                         std::shared_ptr<BlockedCounter> counter, std::shared_ptr<DnsProxyTask> task, std::size_t client_limit,
                         asio::any_io_executor runtime) {
  auto clients = std::make_shared<std::atomic<std::size_t>>(0);
  while (!task->stopped) {
    auto [ec, client] = co_await acceptor->async_accept(asio::make_strand(runtime), nothrow);
    if (task->stopped) break;
    if (ec) {
      co_await pause_after_failure();
      continue;
    }
    // Beyond the bound a connection is closed at once, as when no upstream answers.
    if (clients->fetch_add(1) >= client_limit) {
      clients->fetch_sub(1);
      continue;
    }
    auto ex = client.get_executor();
    asio::co_spawn(ex, serve_tcp_client_within_limit(std::move(client), upstreams, counter),
                   [clients](std::exception_ptr) { clients->fetch_sub(1); });
  }
}

// The bounds are set so that a flood is refused before the descriptors run out; a soft limit
// below what they need (often 1024) is raised towards the hard one.
void raise_descriptor_limit(const DnsProxyLimits& limits) {
  const rlim_t needed = limits.forwards_in_flight + 2 * limits.tcp_clients + limits.receive_loops * 64 + 512;
  rlimit now{};
  if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur >= needed) return;
  now.rlim_cur = std::min(needed, now.rlim_max);
  setrlimit(RLIMIT_NOFILE, &now);
}

Task<void> close_loop(DnsProxyTask& task) {
  task.stopped = true;
  if (auto close = std::exchange(task.close, nullptr)) close();
  co_return;
}

// Stops the loop on its own executor, so that nothing of it runs while its socket closes. The
// task is let go here, never on the loop's thread: a UDP loop's thread is joined when it goes.
Task<void> cancel_loop(std::shared_ptr<DnsProxyTask> task) {
  co_await asio::co_spawn(task->executor, close_loop(*task), asio::use_awaitable);
}

}  // namespace

asio::awaitable<bool> start_dns_proxy(DnsProxyControl control) {
  auto guard = co_await control.dns_proxy_lock.lock();
  if (control.dns_proxy) co_return true;

  auto runtime = co_await asio::this_coro::executor;
  const std::size_t loops = std::max<std::size_t>(control.limits.receive_loops, 1);
  std::vector<std::shared_ptr<DnsProxyTask>> udp_tasks;
  std::vector<udp::socket> udp_sockets;
  auto tcp_task = std::make_shared<DnsProxyTask>(asio::make_strand(runtime));
  auto acceptor = std::make_shared<tcp::acceptor>(tcp_task->executor);

  auto bind_all = [&](const std::string& text) {
    udp_sockets.clear();  // a first try at another address; each socket before its loop's context
    udp_tasks.clear();
    std::error_code ec;
    acceptor->close(ec);
    ec.clear();
    auto address = asio::ip::make_address(text, ec);
    const udp::endpoint udp_at(address, control.listen.port);
    const tcp::endpoint tcp_at(address, control.listen.port);
    // One socket per receive loop on the same address; the kernel spreads the clients over them.
    // Only a socket of the same user that asks for it too can join, and nothing that holds the
    // address without it can be joined.
    for (std::size_t i = 0; i < loops && !ec; ++i) {
      udp_tasks.push_back(std::make_shared<DnsProxyTask>());
      udp::socket& socket = udp_sockets.emplace_back(udp_tasks.back()->executor);
      socket.open(udp_at.protocol(), ec);
      if (!ec) socket.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
      if (!ec) socket.bind(udp_at, ec);
      if (!ec) socket.non_blocking(true, ec);
    }
    if (!ec) acceptor->open(tcp_at.protocol(), ec);
    // Accepted connections keep the port; without address reuse a restart could not listen again
    // until they and their TIME_WAIT are gone. Linux still refuses a second listener.
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(tcp_at, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };
  std::string listening = control.listen.address;
  auto ec = bind_all(listening);
  if (ec == asio::error::address_in_use && !control.listen.fallback_address.empty()) {
    listening = control.listen.fallback_address;
    ec = bind_all(listening);
  }
  if (ec) {
    if (control.log) control.log("dns forwarder: " + ec.message());
    co_return false;  // every socket closes here
  }

  BLOCK_SET();
  auto counter = std::make_shared<BlockedCounter>(0);
  DnsProxy proxy{{}, counter, listening};
  auto bound = std::make_shared<ForwardBound>(control.limits.forwards_in_flight);
  raise_descriptor_limit(control.limits);
  for (std::size_t i = 0; i < loops; ++i) {
    auto& task = udp_tasks[i];
    auto loop = std::make_shared<UdpLoop>(std::move(udp_sockets[i]), bound);
    task->close = [loop] {
      loop->stopped = true;
      std::error_code ignored;
      loop->socket.close(ignored);
    };
    asio::co_spawn(task->executor, run_udp_proxy(loop, control.upstreams, counter), asio::detached);
    task->run_thread();
    proxy.tasks.push_back(task);
  }
  tcp_task->close = [acceptor] {
    std::error_code ignored;
    acceptor->close(ignored);
  };
  asio::co_spawn(tcp_task->executor,
                 run_tcp_proxy(acceptor, control.upstreams, counter, tcp_task, control.limits.tcp_clients, runtime),
                 asio::detached);
  proxy.tasks.push_back(tcp_task);

  {
    std::lock_guard lock(control.ads_counter_mutex);
    control.ads_counter = counter;
  }
  control.dns_proxy = std::move(proxy);
  co_return true;
}

asio::awaitable<void> stop_dns_proxy(DnsProxyControl control) {
  {
    auto guard = co_await control.dns_proxy_lock.lock();
    std::optional<DnsProxy> proxy;
    proxy.swap(control.dns_proxy);
    if (proxy) {
      auto loops = std::move(proxy->tasks);
      proxy.reset();
      for (auto& loop : loops) co_await cancel_loop(std::move(loop));
    }
  }
  std::lock_guard lock(control.ads_counter_mutex);
  control.ads_counter.reset();
}

asio::awaitable<std::optional<std::string>> settle_dns_proxy(DnsProxyControl control, bool wanted) {
  if (wanted && co_await start_dns_proxy(control)) {
    auto guard = co_await control.dns_proxy_lock.lock();
    co_return control.dns_proxy ? control.dns_proxy->address : std::string();
  }
  co_await stop_dns_proxy(control);
  co_return std::nullopt;
}

}  // namespace tvx::service
