#include "service/dnsproxy.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <charconv>
#include <chrono>
#include <expected>
#include <shared_mutex>
#include <span>
#include <system_error>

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

// The UDP listening socket, shared by the receive loop and every query task that answers through
// it. The loop closes it when the proxy stops; answers sent after that are dropped.
struct UdpListener {
  explicit UdpListener(udp::socket s) : socket(std::move(s)) {}

  void send_to(std::span<const std::uint8_t> message, const udp::endpoint& to) {
    std::shared_lock lock(mutex);
    if (socket.is_open()) send_datagram(socket.native_handle(), message, to);
  }
  // Best effort, as a single answer is: an answer the socket refuses is dropped.
  void send_batch(std::span<mmsghdr> headers) {
    std::shared_lock lock(mutex);
    if (!socket.is_open()) return;
    std::size_t sent = 0;
    while (sent < headers.size()) {
      int n = ::sendmmsg(socket.native_handle(), headers.data() + sent, static_cast<unsigned>(headers.size() - sent),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      sent += n > 0 ? static_cast<std::size_t>(n) : 1;  // a refused answer is skipped, not the rest
    }
  }
  void close() {
    std::unique_lock lock(mutex);
    std::error_code ignored;
    socket.close(ignored);
  }

  udp::socket socket;
  std::shared_mutex mutex;  // the fd is never closed while an answer is being sent through it
};

// Up to kSize datagrams received with one recvmmsg.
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
    int n = ::recvmmsg(fd, headers.data(), kSize, MSG_DONTWAIT, nullptr);
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return static_cast<std::size_t>(n);
  }
  // The i-th datagram, none when it was longer than the buffer.
  std::optional<std::span<const std::uint8_t>> message(std::size_t i) const {
    if (headers[i].msg_hdr.msg_flags & MSG_TRUNC) return std::nullopt;
    return std::span<const std::uint8_t>(buffers[i].data(), headers[i].msg_len);
  }
  udp::endpoint sender(std::size_t i) const {
    udp::endpoint from;
    std::memcpy(from.data(), &names[i], std::min<std::size_t>(headers[i].msg_hdr.msg_namelen, from.capacity()));
    from.resize(headers[i].msg_hdr.msg_namelen);
    return from;
  }

  std::array<std::array<std::uint8_t, kUdpBuffer>, kSize> buffers;
  std::array<sockaddr_storage, kSize> names;
  std::array<iovec, kSize> iovs;
  std::array<mmsghdr, kSize> headers;
};

// Answers collected from one batch and sent with one sendmmsg.
struct AnswerBatch {
  void add(DnsMessage answer, udp::endpoint to) {
    messages.push_back(std::move(answer));
    targets.push_back(to);
  }
  void send(UdpListener& listener) {
    if (messages.empty()) return;
    std::vector<iovec> iovs(messages.size());
    std::vector<mmsghdr> headers(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      iovs[i] = {messages[i].data(), messages[i].size()};
      headers[i] = {};
      headers[i].msg_hdr.msg_name = targets[i].data();
      headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(targets[i].size());
      headers[i].msg_hdr.msg_iov = &iovs[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    listener.send_batch(headers);
    messages.clear();
    targets.clear();
  }

  std::vector<DnsMessage> messages;
  std::vector<udp::endpoint> targets;
};

Task<void> pause_after_failure() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kFailurePause);
  co_await timer.async_wait(nothrow);
}

}  // namespace

// One loop: it runs on its strand, where stopping sets the flag and closes its socket, which ends
// the wait in progress (a 20 ms pause runs out by itself).
struct DnsProxyTask {
  explicit DnsProxyTask(Strand s) : strand(std::move(s)) {}
  Strand strand;
  bool stopped = false;
  std::function<void()> close;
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

// One UDP exchange with one upstream on a socket of its own, bound in the upstream's family.
Task<std::optional<DnsMessage>> udp_attempt(const DnsMessage& query, const udp::endpoint& upstream) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  std::error_code ec;
  socket.open(upstream.protocol(), ec);
  if (!ec) socket.bind(udp::endpoint(upstream.protocol(), 0), ec);
  if (ec || !send_datagram(socket.native_handle(), query, upstream)) co_return std::nullopt;

  asio::steady_timer timer(ex, kUdpAttempt);
  auto ready = co_await (socket.async_wait(udp::socket::wait_read, nothrow) || timer.async_wait(nothrow));
  if (ready.index() != 0 || std::get<0>(std::get<0>(ready))) co_return std::nullopt;

  DnsMessage reply(kUdpBuffer);
  udp::endpoint from;
  auto got = receive_datagram(socket.native_handle(), reply, from);
  if (!got || from != upstream || *got < kShortestReply) co_return std::nullopt;
  reply.resize(*got);
  co_return reply;
}

// Forwards a query that is not on the block list (the receive loop answers those itself).
Task<void> forward_udp_query(DnsMessage query, udp::endpoint client, std::shared_ptr<DnsUpstreams> upstreams,
                             std::shared_ptr<UdpListener> listener) {
  auto servers = upstream_servers(*upstreams);
  servers.resize(std::min(servers.size(), kUdpUpstreams));
  for (const auto& server : servers) {
    if (auto reply = co_await udp_attempt(query, udp::endpoint(to_ip(server), server.port))) {
      listener->send_to(*reply, client);
      co_return;
    }
  }
}

Task<void> run_udp_proxy(std::shared_ptr<UdpListener> listener, std::shared_ptr<DnsUpstreams> upstreams,
                         std::shared_ptr<BlockedCounter> counter, std::shared_ptr<DnsProxyTask> task) {
  auto runtime = task->strand.get_inner_executor();
  auto batch_storage = std::make_unique<DatagramBatch>();
  auto& batch = *batch_storage;
  AnswerBatch answers;
  while (!task->stopped) {
    auto [ec] = co_await listener->socket.async_wait(udp::socket::wait_read, nothrow);
    if (task->stopped) break;
    if (ec) {
      co_await pause_after_failure();
      continue;
    }
    // Take every datagram that is waiting before waiting again, a batch per system call.
    for (;;) {
      auto got = batch.receive(listener->socket.native_handle());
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
          answers.send(*listener);
          co_await pause_after_failure();
          if (task->stopped) co_return;
          continue;
        }
        // A listed name is answered on the spot: the check is a few hash look-ups, far cheaper
        // than a task of its own.
        if (auto answer = check_blocked(*query, *counter)) {
          answers.add(std::move(*answer), batch.sender(i));
          continue;
        }
        asio::co_spawn(asio::make_strand(runtime),
                       forward_udp_query(DnsMessage(query->begin(), query->end()), batch.sender(i), upstreams, listener),
                       asio::detached);
      }
      answers.send(*listener);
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
                         std::shared_ptr<BlockedCounter> counter, std::shared_ptr<DnsProxyTask> task) {
  auto runtime = task->strand.get_inner_executor();
  while (!task->stopped) {
    auto [ec, client] = co_await acceptor->async_accept(asio::make_strand(runtime), nothrow);
    if (task->stopped) break;
    if (ec) {
      co_await pause_after_failure();
      continue;
    }
    auto ex = client.get_executor();
    asio::co_spawn(ex, serve_tcp_client_within_limit(std::move(client), upstreams, counter), asio::detached);
  }
}

template <class Loop>
void spawn_loop(const std::shared_ptr<DnsProxyTask>& task, Loop loop) {
  asio::co_spawn(task->strand, std::move(loop), asio::detached);
}

Task<void> close_loop(std::shared_ptr<DnsProxyTask> task) {
  task->stopped = true;
  if (auto close = std::exchange(task->close, nullptr)) close();
  co_return;
}

// Stops the loop on its own strand, so that nothing of it runs while its socket closes.
Task<void> cancel_loop(std::shared_ptr<DnsProxyTask> task) {
  auto strand = task->strand;
  co_await asio::co_spawn(strand, close_loop(std::move(task)), asio::use_awaitable);
}

}  // namespace

asio::awaitable<bool> start_dns_proxy(DnsProxyControl control) {
  auto guard = co_await control.dns_proxy_lock.lock();
  if (control.dns_proxy) co_return true;

  auto runtime = co_await asio::this_coro::executor;
  auto udp_task = std::make_shared<DnsProxyTask>(asio::make_strand(runtime));
  auto tcp_task = std::make_shared<DnsProxyTask>(asio::make_strand(runtime));
  udp::socket udp_socket(udp_task->strand);
  auto acceptor = std::make_shared<tcp::acceptor>(tcp_task->strand);

  std::error_code ec;
  auto address = asio::ip::make_address(control.listen.address, ec);
  const udp::endpoint udp_at(address, control.listen.port);
  const tcp::endpoint tcp_at(address, control.listen.port);
  if (!ec) udp_socket.open(udp_at.protocol(), ec);
  if (!ec) udp_socket.bind(udp_at, ec);
  if (!ec) udp_socket.non_blocking(true, ec);
  if (!ec) acceptor->open(tcp_at.protocol(), ec);
  // Accepted connections keep the port; without address reuse a restart could not listen again
  // until they and their TIME_WAIT are gone. Linux still refuses a second listener.
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(tcp_at, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (control.log) control.log("dns forwarder: " + ec.message());
    co_return false;  // both sockets close here
  }

  BLOCK_SET();
  auto counter = std::make_shared<BlockedCounter>(0);
  auto listener = std::make_shared<UdpListener>(std::move(udp_socket));
  udp_task->close = [listener] { listener->close(); };
  tcp_task->close = [acceptor] {
    std::error_code ignored;
    acceptor->close(ignored);
  };
  spawn_loop(udp_task, run_udp_proxy(listener, control.upstreams, counter, udp_task));
  spawn_loop(tcp_task, run_tcp_proxy(acceptor, control.upstreams, counter, tcp_task));

  {
    std::lock_guard lock(control.ads_counter_mutex);
    control.ads_counter = counter;
  }
  control.dns_proxy = DnsProxy{{udp_task, tcp_task}, counter};
  co_return true;
}

asio::awaitable<void> stop_dns_proxy(DnsProxyControl control) {
  {
    auto guard = co_await control.dns_proxy_lock.lock();
    std::optional<DnsProxy> proxy;
    proxy.swap(control.dns_proxy);
    if (proxy) {
      std::shared_ptr<DnsProxyTask> udp_loop = proxy->tasks[0], tcp_loop = proxy->tasks[1];
      proxy.reset();
      co_await cancel_loop(std::move(udp_loop));
      co_await cancel_loop(std::move(tcp_loop));
    }
  }
  std::lock_guard lock(control.ads_counter_mutex);
  control.ads_counter.reset();
}

}  // namespace tvx::service
