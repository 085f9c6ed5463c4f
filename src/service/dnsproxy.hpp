#pragma once
// The local DNS proxy: answers listed names with NXDOMAIN and forwards every other query,
// unchanged, to the pushed DNS servers (or, while none were pushed, to the fallback resolvers),
// over UDP and TCP. No cache, no rewriting.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace tvx::async {
class AsyncMutex;
}

namespace tvx::service {

// An IPv4 or IPv6 address with a port; kept free of Asio so that the service state can hold it.
struct SocketAddress {
  std::array<std::uint8_t, 16> ip{};  // network order; an IPv4 address fills the first 4 bytes
  bool v6 = false;
  std::uint16_t port = 53;

  bool operator==(const SocketAddress&) const = default;
};

// A numeric address ("10.8.0.1", "2001:db8::1") with a port; nothing for anything else.
std::optional<SocketAddress> make_socket_address(std::string_view ip, std::uint16_t port);
// "10.8.0.1:53" or "[2001:db8::1]:53".
std::optional<SocketAddress> parse_socket_address(std::string_view text);
std::string to_string(const SocketAddress& a);

// "8.8.8.8:53", then "1.1.1.1:53": used while no server was pushed.
std::vector<SocketAddress> public_resolvers();

// The upstream list of the service state: replaced whole by the engine monitor on a push that
// names at least one server, read by the proxy for every forwarded query.
struct DnsUpstreams {
  std::mutex mutex;
  std::vector<SocketAddress> list;                        // guarded by `mutex`
  std::vector<SocketAddress> fallback = public_resolvers();  // fixed once built (tests place their own)
};

// A copy of the pushed list, or the fallback while it is empty.
std::vector<SocketAddress> upstream_servers(DnsUpstreams& upstreams);

using BlockedCounter = std::atomic<std::uint64_t>;

struct DnsProxyTask;  // one long-running loop of the proxy

struct DnsProxy {
  std::vector<std::shared_ptr<DnsProxyTask>> tasks;  // the UDP receive loops, then the TCP accept loop
  std::shared_ptr<BlockedCounter> counter;
  std::string address;  // where it listens
};

// How much of the machine the proxy may take: a forward holds one socket, a TCP client two. At a
// bound a new query or client is still taken and an older one gives way. The start raises a lower
// soft limit of descriptors to what these need.
struct DnsProxyLimits {
  std::size_t receive_loops = 4;          // UDP sockets on the one address, a loop each
  std::size_t forwards_in_flight = 1024;  // UDP queries waiting on an upstream, shared evenly by the loops
  std::size_t tcp_clients = 100;          // TCP connections served at once
};

// Where systemd-resolved runs, its stub holds 127.0.0.53:53; the proxy then listens on a
// loopback address of ours that the resolver takes as a link's DNS server.
struct DnsListen {
  std::string address = "127.0.0.53";
  std::uint16_t port = 53;
  std::string fallback_address = "127.0.0.153";  // used when `address` is in use; empty: none
};

// The parts of the service state that starting and stopping work on.
struct DnsProxyControl {
  async::AsyncMutex& dns_proxy_lock;     // guards `dns_proxy`; never awaited under a plain lock
  std::optional<DnsProxy>& dns_proxy;
  std::mutex& ads_counter_mutex;         // guards `ads_counter`
  std::shared_ptr<BlockedCounter>& ads_counter;
  std::shared_ptr<DnsUpstreams> upstreams;
  std::function<void(std::string_view)> log;  // the service log
  DnsListen listen = {};
  DnsProxyLimits limits = {};
};

// Keeps a running proxy (and its counter) or binds both listeners and starts one; false, with
// one "dns forwarder: ..." log line, when a bind fails. Run it on the runtime's own executor
// (not a strand): the TCP tasks are spawned on strands of it; each UDP receive loop runs, with
// its forwards, on a thread of its own.
asio::awaitable<bool> start_dns_proxy(DnsProxyControl control);

// Takes the proxy out and cancels its loops, closing both listeners before it returns, so the
// address can be bound again at once. UDP forwards still in flight end with their loop's thread
// (a late answer has nowhere to go); TCP clients being served finish on their own and are not
// waited for. Empties `ads_counter`.
asio::awaitable<void> stop_dns_proxy(DnsProxyControl control);

// The connect's choice: with `wanted` a proxy runs (kept, or started), otherwise, and after a
// start that failed, none does (stopped). Where the running one listens; nothing when none runs.
asio::awaitable<std::optional<std::string>> settle_dns_proxy(DnsProxyControl control, bool wanted);

// "ads_blocked" of the status reply.
std::uint64_t ads_blocked(std::mutex& ads_counter_mutex, const std::shared_ptr<BlockedCounter>& ads_counter);

}  // namespace tvx::service
