/*
 * Carries one request to the service over a fresh Unix socket connection and brings back the
 * parsed reply. exchange_with_service encodes the request, connects with retries while the backlog
 * is full, checks which user holds the other end, and only then writes the line, reads to the end
 * of the stream and parses. One deadline, set after connecting, covers both writing and reading,
 * so a service that trickles bytes cannot stretch it. The status, protect and update functions go
 * through send_service_request, and nothing is kept between calls.
 */
#include "client/service_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>
#include <variant>

#include "base/files.hpp"
#include "base/overloaded.hpp"
#include "base/unique_fd.hpp"
#include "base/unix_address.hpp"

namespace tvx::client {
namespace {

using Clock = std::chrono::steady_clock;
using json::OrderedJson;

// A connected socket, or the failure with its errno (EAGAIN: the backlog is full).
struct OpenFailure {
  // Decides in open_pipe whether another attempt is worth making; the text only explains.
  int err = 0;
  std::string text;
};

std::expected<UniqueFd, OpenFailure> open_once(const std::string& path) {
  auto addr = unix_path_address(path);
  // Whatever unix_path_address refuses gets this errno, which open_pipe does not retry.
  if (!addr) return std::unexpected(OpenFailure{ENAMETOOLONG, "pipe path too long: " + path});

  // Non-blocking matters beyond the connect: send and recv then give EAGAIN instead of waiting,
  // which lets wait_ready enforce the deadline.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(OpenFailure{errno, files::errno_text_numbered("socket", errno)});
  // A Unix socket connects at once or not at all; a full backlog gives EAGAIN when non-blocking.
  if (::connect(fd.get(), addr->get(), addr->len) != 0) {
    // Saved first, because building the message may change errno.
    int err = errno;
    return std::unexpected(OpenFailure{err, files::errno_text_numbered("cannot open the service pipe " + path, err)});
  }
  return fd;
}

// Retries only a full backlog; a missing socket, for example, fails at once. The pause follows the
// last busy attempt too, so the defaults of 20 attempts and 50 ms spend about 1 s before giving
// up.
std::expected<UniqueFd, std::string> open_pipe(const ServicePipe& pipe) {
  // Reported as it stands only when busy_attempts is zero or less and the loop never runs.
  std::string last_busy = "the service pipe is busy";
  for (int attempt = 0; attempt < pipe.busy_attempts; ++attempt) {
    auto fd = open_once(pipe.path);
    if (fd) return std::move(*fd);
    if (fd.error().err != EAGAIN) return std::unexpected(std::move(fd.error().text));
    last_busy = std::move(fd.error().text);
    if (pipe.pause) {
      pipe.pause(pipe.busy_pause);
    } else {
      std::this_thread::sleep_for(pipe.busy_pause);
    }
  }
  return std::unexpected(last_busy);
}

// Waits until the socket is ready for `events` or the deadline passes.
std::expected<void, std::string> wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so 0.4 ms left counts as 1 ms: rounding down would report a timeout before the
    // deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected("the service did not answer in time");
    pollfd p{fd, events, 0};
    // The cap of 60 s also keeps the cast to int in range. A poll that runs out or is interrupted
    // goes round the loop, which works out the time left anew.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    // poll also reports errors and hang-ups here; the caller's next send or recv finds out which
    // it was.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return std::unexpected(files::errno_text_numbered("poll", errno));
  }
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by default
    // end the whole application. send may take only part of the bytes, so the view shrinks by what
    // was accepted.
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return std::unexpected("cannot write to the service pipe: nothing was accepted");
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(files::errno_text_numbered("cannot write to the service pipe", errno));
    if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return ready;
  }
  return {};
}

struct ReadFailure {
  std::string text;
  // Sets a wait that ran to the deadline apart from other failures; it becomes
  // ExchangeFailure::unanswered.
  bool timed_out = false;
};

// Reads until the service closes its end; a reset after the reply is the same end of stream.
std::expected<std::string, ReadFailure> read_to_end(int fd, std::size_t limit, Clock::time_point deadline) {
  std::string reply;
  char buffer[4096];
  for (;;) {
    auto n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      reply.append(buffer, static_cast<std::size_t>(n));
      // Checked after each piece, so the text exceeds the limit by at most one buffer before it is
      // refused; a reply of exactly `limit` bytes passes.
      if (reply.size() > limit) {
        return std::unexpected(ReadFailure{"the service's reply is longer than " + std::to_string(limit) + " bytes"});
      }
      continue;
    }
    // n == 0 is tested first, since errno says nothing then. An empty or cut-off reply is returned
    // like a whole one and left for parse_reply to refuse.
    if (n == 0 || errno == ECONNRESET || errno == EPIPE) return reply;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(ReadFailure{files::errno_text_numbered("cannot read from the service pipe", errno)});
    if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) {
      // wait_ready returns only a text, so the clock is read again to tell an expired deadline
      // from a failed poll.
      return std::unexpected(ReadFailure{ready.error(), Clock::now() >= deadline});
    }
  }
}

// One limit per kind of request: a kind without its own does not compile.
std::chrono::milliseconds limit_for(const protocol::Request& request, const ServicePipe& pipe) {
  return std::visit(Overloaded{
                        [&](const protocol::Ping&) { return pipe.query_limit; },
                        [&](const protocol::Status&) { return pipe.query_limit; },
                        [&](const protocol::Disconnect&) { return pipe.query_limit; },
                        [&](const protocol::Connect&) { return pipe.connect_limit; },
                        [&](const protocol::Protect&) { return pipe.query_limit; },
                        [&](const protocol::Update&) { return pipe.update_limit; },
                    },
                    request);
}

}  // namespace

// For callers that need only the text: whether the service may still act on the request is lost
// here.
std::expected<protocol::Reply, std::string> send_service_request(const protocol::Request& request,
                                                                 const ServicePipe& pipe) {
  auto reply = exchange_with_service(request, pipe);
  if (!reply) return std::unexpected(std::move(reply.error().text));
  return std::move(*reply);
}

std::expected<protocol::Reply, ExchangeFailure> exchange_with_service(const protocol::Request& request,
                                                                     const ServicePipe& pipe) {
  // `unanswered` stays false unless a step says otherwise. Only the read does, because it is the
  // one step that can time out after the whole line went out.
  const auto failed = [](std::string text, bool unanswered = false) {
    return std::unexpected(ExchangeFailure{std::move(text), unanswered});
  };
  // Encoded before connecting, so a request that cannot be written, such as one with a password
  // that is not UTF-8, opens no connection.
  auto line = protocol::write_request(request);
  if (!line) return failed("cannot write the request: " + line.error());

  auto fd = open_pipe(pipe);
  if (!fd) return failed(fd.error());
  // Whatever holds the pipe's name gets the login: it must be the service's account.
  auto peer = platform::peer_credentials(fd->get());
  // An unknown holder is treated like a wrong one: the exchange ends before a byte is sent.
  if (!peer) return failed("cannot tell who holds the service pipe " + pipe.path);
  if (peer->uid != pipe.service_uid) {
    return failed("the service pipe " + pipe.path + " is held by user " + std::to_string(peer->uid) +
                  ", not by the service");
  }

  // The clock starts after open_pipe, so busy pauses do not use up the limit: by default a status
  // query can take about 1 s of pauses and then 15 s.
  auto deadline = Clock::now() + limit_for(request, pipe);
  if (auto written = write_all(fd->get(), *line, deadline); !written) return failed(written.error());
  auto bytes = read_to_end(fd->get(), pipe.reply_limit, deadline);
  if (!bytes) return failed(bytes.error().text, bytes.error().timed_out);
  auto reply = protocol::parse_reply(*bytes);
  if (!reply) return failed(reply.error());
  return std::move(*reply);
}

json::OrderedJson protection_status_json(const ProtectionStatus& p) {
  OrderedJson out = OrderedJson::object();
  // Keys come out in the order they are inserted, so moving these lines changes the text.
  out["blocked"] = p.blocked;
  out["killSwitch"] = p.kill_switch;
  out["ipv6Guard"] = p.ipv6_guard;
  out["blockAds"] = p.block_ads;
  out["adsBlocked"] = p.ads_blocked;
  if (p.always_on) out["alwaysOn"] = *p.always_on;
  if (p.lockdown) out["lockdown"] = *p.lockdown;
  return out;
}

ServiceState service_state_from(const protocol::Reply& reply) {
  return ServiceState{.state = reply.state, .error = reply.error, .message = reply.message};
}

// always_on and lockdown stay unset, and protection_status_json then leaves out both keys.
ProtectionStatus protection_status_from(const protocol::Reply& reply) {
  return ProtectionStatus{
      .blocked = reply.blocked,
      .kill_switch = reply.kill_switch,
      .ipv6_guard = reply.ipv6_guard,
      .block_ads = reply.block_ads,
      .ads_blocked = reply.ads_blocked,
  };
}

std::optional<TrafficCounters> traffic_from(const protocol::Reply& reply) {
  // One counter without the other counts as none, so a missing half never shows up as a zero.
  if (!reply.rx || !reply.tx) return std::nullopt;
  return TrafficCounters{*reply.rx, *reply.tx};
}

std::optional<ServiceState> query_service_state(const ServicePipe& pipe) {
  auto reply = send_service_request(protocol::Status{}, pipe);
  if (!reply) return std::nullopt;
  return service_state_from(*reply);
}

std::optional<ProtectionStatus> query_protection_status(const ServicePipe& pipe) {
  auto reply = send_service_request(protocol::Status{}, pipe);
  if (!reply) return std::nullopt;
  return protection_status_from(*reply);
}

// None has two causes here: the exchange failed, or the reply lacked one of the counters.
std::optional<TrafficCounters> query_traffic(const ServicePipe& pipe) {
  auto reply = send_service_request(protocol::Status{}, pipe);
  if (!reply) return std::nullopt;
  return traffic_from(*reply);
}

void send_protect(bool kill_switch, const ServicePipe& pipe) {
  (void)send_service_request(protocol::Protect{.kill_switch = kill_switch}, pipe);
}

std::expected<std::string, std::string> request_update(const ServicePipe& pipe) {
  auto reply = send_service_request(protocol::Update{}, pipe);
  if (!reply) return std::unexpected(reply.error());
  if (reply->ok) return reply->message.value_or("");
  // Only an absent error becomes "update_failed"; one that is present but empty is passed on
  // empty.
  return std::unexpected(reply->error.value_or("update_failed"));
}

}  // namespace tvx::client
