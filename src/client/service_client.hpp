#pragma once
// The application's side of the service's pipe: one request line, one reply, one connection per
// exchange. Every operation blocks: callers run it on the blocking pool.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "platform/pipe.hpp"
#include "protocol/reply.hpp"
#include "protocol/request.hpp"

namespace tvx::client {

// Where the service listens and how an exchange with it is bounded. Production uses the defaults;
// tests place a fake service elsewhere and shorten the waits.
struct ServicePipe {
  std::string path = platform::SERVICE_PIPE_PATH;
  // The login goes only to the service: the listening end must belong to this user (root).
  uid_t service_uid = 0;
  // A full backlog is the busy pipe: retried, with a pause after every busy attempt.
  int busy_attempts = 20;
  std::chrono::milliseconds busy_pause{50};
  std::function<void(std::chrono::milliseconds)> pause;  // empty: sleep the thread
  // No exchange may hang the application: status, protect and disconnect answer at once; a
  // connect waits while the service stops the old engine and starts the new one; an update
  // downloads (the service itself gives up after 600 s).
  std::chrono::milliseconds query_limit{std::chrono::seconds(15)};
  std::chrono::milliseconds connect_limit{std::chrono::seconds(120)};
  std::chrono::milliseconds update_limit{std::chrono::minutes(15)};
  std::size_t reply_limit = 1 << 20;  // bytes; the service's replies are a few hundred
};

// One exchange: `request` as one line, the reply read to the end of the stream (see
// protocol::write_request and protocol::parse_reply). Errors are texts for logs, never for the user.
std::expected<protocol::Reply, std::string> send_service_request(const protocol::Request& request,
                                                                 const ServicePipe& pipe = {});

// The failure of one exchange. `unanswered`: the whole request went out and no reply came within
// the limit, so the service may still act on it.
struct ExchangeFailure {
  std::string text;
  bool unanswered = false;
};

// send_service_request that tells an unanswered request from one that never reached the service.
std::expected<protocol::Reply, ExchangeFailure> exchange_with_service(const protocol::Request& request,
                                                                     const ServicePipe& pipe = {});

struct ServiceState {
  std::string state;  // empty when the reply has no text there
  std::optional<std::string> error;
  std::optional<std::string> message;
};

// The service's live protection flags.
struct ProtectionStatus {
  bool blocked = false;
  bool kill_switch = false;
  bool ipv6_guard = false;
  bool block_ads = false;
  std::uint64_t ads_blocked = 0;
  std::optional<bool> always_on;  // never filled on this platform
  std::optional<bool> lockdown;

  bool operator==(const ProtectionStatus&) const = default;
};

// "blocked", "killSwitch", "ipv6Guard", "blockAds", "adsBlocked", then "alwaysOn" and
// "lockdown" only when present.
json::OrderedJson protection_status_json(const ProtectionStatus& p);

struct TrafficCounters {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;

  bool operator==(const TrafficCounters&) const = default;
};

// The parts of a status reply.
ServiceState service_state_from(const protocol::Reply& reply);
ProtectionStatus protection_status_from(const protocol::Reply& reply);
std::optional<TrafficCounters> traffic_from(const protocol::Reply& reply);

// Each sends {"cmd":"status"}; none when the service does not answer.
std::optional<ServiceState> query_service_state(const ServicePipe& pipe = {});
std::optional<ProtectionStatus> query_protection_status(const ServicePipe& pipe = {});
std::optional<TrafficCounters> query_traffic(const ServicePipe& pipe = {});

// {"cmd":"protect","kill_switch":…}; the reply and any failure are dropped.
void send_protect(bool kill_switch, const ServicePipe& pipe = {});

// {"cmd":"update"}: the version being installed (or the empty text), or the error word
// ("update_failed" when the reply names none), or the exchange's failure text.
std::expected<std::string, std::string> request_update(const ServicePipe& pipe = {});

}  // namespace tvx::client
