#include "service/dnsproxy.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <list>
#include <memory>
#include <random>
#include <span>
#include <system_error>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "base/async.hpp"
#include "service/block_list.hpp"
#include "service/dns_message.hpp"
#include "service/dnsproxy_socket.hpp"

namespace tvx::service {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Strand = asio::strand<asio::any_io_executor>;
using async::Task;

namespace {

constexpr std::size_t kUdpUpstreams = 3;
constexpr std::size_t kTcpUpstreams = 2;
constexpr std::size_t kShortestReply = kDnsHeader;
constexpr auto kFailurePause = 20ms;
constexpr auto kUdpAttempt = 2s;
constexpr auto kTcpAttempt = 4s;
constexpr auto kTcpClient = 30s;
// A TCP client that has not sent a whole query this long after it connected (or after its last
// answer) is closed: idle connections must not hold the slots that truncated answers retry in.
constexpr auto kTcpIdle = 3s;

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;

asio::ip::address to_ip(const SocketAddress& a) {
  if (a.v6) return asio::ip::address_v6(a.ip);
  return asio::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]});
}

// One upstream socket, connected to its upstream so that the kernel drops every datagram from
// anyone else (its port is no secret: /proc/net/udp shows it to every user); a port chosen at
// random by the system when it was bound, its reply buffer and the timer of its attempt.
struct UpstreamSocket : std::enable_shared_from_this<UpstreamSocket> {
  explicit UpstreamSocket(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  udp::socket socket;
  asio::steady_timer timer;
  udp::endpoint peer;
  std::uint64_t attempt = 0;  // tells a late timer of an earlier attempt from the current one
  int uses = 0;
  std::array<std::uint8_t, kUdpAnswerLimit> reply;
};

// One forward in flight on a receive loop. It lives in its task's frame, linked into the loop's
// list of forwards (so counting it in costs no allocation).
struct Forward {
  Forward* older = nullptr;
  Forward* newer = nullptr;
  UpstreamSocket* socket = nullptr;  // the attempt's, while one waits
  bool evicted = false;              // it gave way to a newer query
};

// The forwards of one receive loop, each attempt on a socket of its own, within the loop's share
// of the bound. At the bound the oldest forward gives way to the new query (it ends unanswered,
// as a failed forward does): a flood of queries that an upstream never answers then costs each
// of them its wait, never anyone else's query. A socket that served a clean exchange is kept
// for a few more with the same upstream and handed out at random; one whose attempt failed (a
// late datagram may still come) is closed.
class ForwardPool {
 public:
  ForwardPool(asio::any_io_executor ex, std::size_t limit)
      : executor_(std::move(ex)), limit_(std::max<std::size_t>(limit, 1)), random_(std::random_device{}()) {}

  void begin(Forward& forward) {
    if (in_flight_ >= limit_) {
      Forward& oldest = *oldest_;
      oldest.evicted = true;
      std::error_code ignored;
      if (oldest.socket) oldest.socket->socket.cancel(ignored);
      unlink(oldest);
    }
    forward.older = newest_;
    (newest_ ? newest_->newer : oldest_) = &forward;
    newest_ = &forward;
    ++in_flight_;
  }
  void end(Forward& forward) {
    if (!forward.evicted) unlink(forward);
  }

  std::shared_ptr<UpstreamSocket> take(const udp::endpoint& upstream) {
    auto group = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.peer == upstream; });
    if (group != kept_.end()) {
      auto& sockets = group->sockets;
      std::swap(sockets[random_() % sockets.size()], sockets.back());
      auto s = std::move(sockets.back());
      sockets.pop_back();
      --kept_count_;
      if (sockets.empty()) kept_.erase(group);
      return s;
    }
    auto s = std::make_shared<UpstreamSocket>(executor_);
    s->peer = upstream;
    std::error_code ec;
    s->socket.open(upstream.protocol(), ec);
    if (!ec) s->socket.bind(udp::endpoint(upstream.protocol(), 0), ec);
    if (!ec) s->socket.connect(upstream, ec);
    if (!ec) s->socket.non_blocking(true, ec);
    if (ec) return nullptr;
    return s;
  }
  void give_back(std::shared_ptr<UpstreamSocket> s) {
    if (++s->uses >= kUsesPerSocket || kept_count_ >= kKept) return;
    auto group = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.peer == s->peer; });
    if (group == kept_.end()) group = kept_.insert(kept_.end(), Kept{s->peer, {}});
    group->sockets.push_back(std::move(s));
    ++kept_count_;
  }

 private:
  static constexpr int kUsesPerSocket = 8;
  static constexpr std::size_t kKept = 64;

  void unlink(Forward& f) {
    (f.older ? f.older->newer : oldest_) = f.newer;
    (f.newer ? f.newer->older : newest_) = f.older;
    f.older = f.newer = nullptr;
    --in_flight_;
  }

  struct Kept {
    udp::endpoint peer;
    std::vector<std::shared_ptr<UpstreamSocket>> sockets;  // never empty
  };

  asio::any_io_executor executor_;
  const std::size_t limit_;
  Forward* oldest_ = nullptr;
  Forward* newest_ = nullptr;
  std::size_t in_flight_ = 0;
  std::minstd_rand random_;
  std::vector<Kept> kept_;  // one per upstream, a few at most
  std::size_t kept_count_ = 0;
};

// One UDP listening socket and what its receive loop owns: everything here is used on the loop's
// own thread only (the loop, its forwards and the stop), so nothing needs a lock.
struct UdpLoop {
  UdpLoop(udp::socket s, std::size_t forward_limit)
      : socket(std::move(s)), pool(socket.get_executor(), forward_limit) {}

  // Answers sent after the stop closed the socket are dropped.
  void send_to(std::span<const std::uint8_t> message, const udp::endpoint& to) {
    if (socket.is_open()) dns_socket::send_to(socket.native_handle(), message, to);
  }

  udp::socket socket;
  ForwardPool pool;
  bool stopped = false;
};

// A TCP client being served. Its limit timer ends the connection: at the 30 s limit, or at once
// when a newer client takes its slot.
struct TcpClient {
  TcpClient(const asio::any_io_executor& ex, asio::ip::address from) : limit(ex, kTcpClient), source(from) {}
  asio::steady_timer limit;
  const asio::ip::address source;
  // Guarded by the registry's mutex.
  Clock::time_point since = Clock::now();  // when it began to wait for a query, or to be served
  bool busy = false;                       // one of its queries is being served
  bool evicted = false;
  std::list<std::shared_ptr<TcpClient>>::iterator at;
};

// The TCP clients being served, on the strands of the runtime. A new client is always taken: at
// the bound one already there gives way, of the source that holds the most connections the one
// that has waited longest for its next query (or, when all of them are being served, its oldest).
class TcpClients {
 public:
  explicit TcpClients(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

  std::shared_ptr<TcpClient> admit(const asio::any_io_executor& ex, const asio::ip::address& source) {
    auto client = std::make_shared<TcpClient>(ex, source);
    std::shared_ptr<TcpClient> victim;
    {
      std::lock_guard lock(mutex_);
      if (clients_.size() >= limit_) {
        victim = take_victim();
      }
      client->at = clients_.insert(clients_.end(), client);
    }
    // On the victim's strand; an expired limit also ends a wait that has not yet begun.
    if (victim) asio::post(victim->limit.get_executor(), [victim] { victim->limit.expires_at(Clock::time_point::min()); });
    return client;
  }
  void set_busy(TcpClient& client, bool busy) {
    std::lock_guard lock(mutex_);
    client.busy = busy;
    client.since = Clock::now();
  }
  void leave(TcpClient& client) {
    std::lock_guard lock(mutex_);
    if (!client.evicted) clients_.erase(client.at);
  }

 private:
  std::shared_ptr<TcpClient> take_victim() {
    std::vector<std::pair<asio::ip::address, std::size_t>> per_source;
    for (const auto& c : clients_) {
      auto s = std::find_if(per_source.begin(), per_source.end(), [&](const auto& p) { return p.first == c->source; });
      if (s == per_source.end()) per_source.emplace_back(c->source, 1);
      else ++s->second;
    }
    const auto& source = std::max_element(per_source.begin(), per_source.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; })->first;
    auto victim = clients_.end();
    for (auto c = clients_.begin(); c != clients_.end(); ++c) {
      if ((*c)->source != source) continue;
      // Waiting for a query comes before being served; then the longest wait.
      if (victim == clients_.end() || std::pair((*c)->busy, (*c)->since) < std::pair((*victim)->busy, (*victim)->since)) {
        victim = c;
      }
    }
    auto taken = std::move(*victim);
    taken->evicted = true;
    clients_.erase(victim);
    return taken;
  }

  std::mutex mutex_;
  const std::size_t limit_;
  std::list<std::shared_ptr<TcpClient>> clients_;  // guarded by `mutex_`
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
  std::error_code ec;
  const auto address = asio::ip::make_address(std::string(ip), ec);
  if (ec || ip.find('%') != std::string_view::npos) return std::nullopt;  // numeric only, no zone
  SocketAddress a;
  a.port = port;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), a.ip.begin());
  } else {
    a.v6 = true;
    a.ip = address.to_v6().to_bytes();
  }
  return a;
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

// One UDP exchange with one upstream, up to the attempt's deadline. The first datagram that
// answers the query (its id and question, at least 12 bytes) is the reply; anything else the
// upstream sends on this socket (a late answer to an earlier query) is passed over. Gives the
// reply's whole length, of which `s.reply` holds the first bytes; `s` is clean for another
// exchange only then.
Task<std::optional<std::size_t>> udp_attempt(UpstreamSocket& s, std::span<const std::uint8_t> query, const Forward& forward) {
  const int fd = s.socket.native_handle();
  while (dns_socket::receive(fd, s.reply)) {
  }  // a duplicate of an earlier reply is no answer to this query
  if (query.size() < 2 || !dns_socket::send(fd, query)) co_return std::nullopt;

  const std::uint64_t attempt = ++s.attempt;
  const auto deadline = Clock::now() + kUdpAttempt;
  s.timer.expires_at(deadline);
  // The handler keeps the socket alive: it may run after the attempt, even after a clean one.
  s.timer.async_wait([socket = s.shared_from_this(), attempt](std::error_code ec) {
    std::error_code ignored;
    if (!ec && socket->attempt == attempt) socket->socket.cancel(ignored);
  });
  std::optional<std::size_t> reply;
  bool failed = false;
  while (!reply && !failed) {
    auto [ec] = co_await s.socket.async_wait(udp::socket::wait_read, nothrow);
    if (ec || forward.evicted) break;
    for (;;) {
      auto got = dns_socket::receive(fd, s.reply);
      if (!got) {
        // Nothing more waiting, or the upstream's port is closed (an error the socket reports).
        failed = got.error() != std::errc::operation_would_block && got.error() != std::errc::resource_unavailable_try_again;
        break;
      }
      if (*got >= kShortestReply && answers_query(query, std::span(s.reply.data(), std::min(*got, s.reply.size())))) {
        reply = *got;
        break;
      }
    }
    // The timer may have run out while a datagram was being read: it then cancelled nothing.
    if (Clock::now() >= deadline) break;
  }
  ++s.attempt;
  s.timer.cancel();
  co_return reply;
}

// Forwards a query that is not on the block list (the receive loop answers those itself),
// counted in flight from its start (in the order the loop spawned them) to its end. An answer longer than the client takes over UDP
// goes to it truncated, so that it asks again over TCP at once.
Task<void> forward_udp_query(DnsMessage query, udp::endpoint client, std::shared_ptr<DnsUpstreams> upstreams,
                             std::shared_ptr<UdpLoop> loop) {
  struct InFlight {
    ForwardPool& pool;
    Forward forward;
    explicit InFlight(ForwardPool& p) : pool(p) { pool.begin(forward); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { pool.end(forward); }
  } in_flight(loop->pool);
  Forward* const forward = &in_flight.forward;
  auto servers = upstream_servers(*upstreams);
  servers.resize(std::min(servers.size(), kUdpUpstreams));
  for (const auto& server : servers) {
    if (forward->evicted) co_return;
    const udp::endpoint upstream(to_ip(server), server.port);
    auto socket = loop->pool.take(upstream);
    if (!socket) continue;
    forward->socket = socket.get();
    auto got = co_await udp_attempt(*socket, query, *forward);
    forward->socket = nullptr;
    if (got) {
      std::span<std::uint8_t> reply(socket->reply.data(), std::min(*got, socket->reply.size()));
      if (*got > kPlainUdpAnswer && *got > udp_answer_limit(query)) reply = reply.first(truncate_reply(reply));
      loop->send_to(reply, client);
      loop->pool.give_back(std::move(socket));
      co_return;
    }
    std::error_code ignored;
    socket->socket.close(ignored);
  }
}

Task<void> run_udp_proxy(std::shared_ptr<UdpLoop> loop, std::shared_ptr<DnsUpstreams> upstreams,
                         std::shared_ptr<BlockedCounter> counter) {
  dns_socket::DatagramBatch batch;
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
        // A response is never answered: a forged one from the proxy's own address would have it
        // answer itself without end (or an upstream, were it forwarded).
        if (is_response(*query)) continue;
        // A listed name is answered on the spot: the check is a few hash look-ups, far cheaper
        // than a task of its own.
        if (auto size = check_blocked_in_place(*query, *counter)) {
          batch.answer(i, *size);
          continue;
        }
        asio::co_spawn(loop->socket.get_executor(),
                       forward_udp_query(DnsMessage(query->begin(), query->end()), batch.sender(i), upstreams, loop),
                       asio::detached);
      }
      batch.send_answers(fd);
      if (*got < dns_socket::DatagramBatch::kSize) break;  // drained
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

// A whole query within the idle limit, or false.
Task<bool> read_query(tcp::socket& client, DnsMessage& query) {
  asio::steady_timer idle(client.get_executor(), kTcpIdle);
  auto got = co_await (read_message(client, query) || idle.async_wait(nothrow));
  co_return got.index() == 0 && std::get<0>(got);
}

Task<void> serve_tcp_client(tcp::socket& client, TcpClient& self, TcpClients& clients,
                            std::shared_ptr<DnsUpstreams> upstreams, std::shared_ptr<BlockedCounter> counter) {
  DnsMessage query;
  for (;;) {
    // Not in a compound condition: GCC 12 mis-orders a co_await inside `&&` (seen as a read of
    // freed memory under ASan).
    const bool got = co_await read_query(client, query);
    // A response is never answered; a client that sends one is no DNS client.
    if (!got || is_response(query)) co_return;
    clients.set_busy(self, true);
    std::optional<DnsMessage> reply = check_blocked(query, *counter);
    if (!reply) {
      auto servers = upstream_servers(*upstreams);
      servers.resize(std::min(servers.size(), kTcpUpstreams));
      for (const auto& server : servers) {
        reply = co_await tcp_attempt(query, tcp::endpoint(to_ip(server), server.port));
        if (reply) break;
      }
    }
    clients.set_busy(self, false);
    if (!reply || !co_await write_message(client, *reply)) co_return;
  }
}

Task<void> serve_tcp_client_within_limit(tcp::socket client, std::shared_ptr<TcpClient> self,
                                         std::shared_ptr<TcpClients> clients, std::shared_ptr<DnsUpstreams> upstreams,
                                         std::shared_ptr<BlockedCounter> counter) {
  co_await (serve_tcp_client(client, *self, *clients, std::move(upstreams), std::move(counter)) ||
            self->limit.async_wait(nothrow));
}

Task<void> run_tcp_proxy(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<DnsUpstreams> upstreams,
                         std::shared_ptr<BlockedCounter> counter, std::shared_ptr<DnsProxyTask> task, std::size_t client_limit,
                         asio::any_io_executor runtime) {
  auto clients = std::make_shared<TcpClients>(client_limit);
  while (!task->stopped) {
    auto [ec, client] = co_await acceptor->async_accept(asio::make_strand(runtime), nothrow);
    if (task->stopped) break;
    if (ec) {
      co_await pause_after_failure();
      continue;
    }
    std::error_code gone;
    const auto peer = client.remote_endpoint(gone);
    if (gone) continue;
    auto self = clients->admit(client.get_executor(), peer.address());
    auto ex = client.get_executor();
    asio::co_spawn(ex, serve_tcp_client_within_limit(std::move(client), self, clients, upstreams, counter),
                   [clients, self](std::exception_ptr) { clients->leave(*self); });
  }
}

// The bounds keep a flood within the descriptors; a soft limit below what they need (often 1024)
// is raised towards the hard one.
void raise_descriptor_limit(const DnsProxyLimits& limits) {
  dns_socket::raise_descriptor_limit(limits.forwards_in_flight + 2 * limits.tcp_clients + limits.receive_loops * 64 + 512);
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
      if (!ec) dns_socket::reuse_port(socket, ec);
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
  // Each loop has its share of the forward bound: it makes room within it by itself.
  const std::size_t forward_share = (control.limits.forwards_in_flight + loops - 1) / loops;
  raise_descriptor_limit(control.limits);
  for (std::size_t i = 0; i < loops; ++i) {
    auto& task = udp_tasks[i];
    auto loop = std::make_shared<UdpLoop>(std::move(udp_sockets[i]), forward_share);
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
