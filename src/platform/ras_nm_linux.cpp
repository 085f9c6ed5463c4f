/*
 * Answers the Ras calls by running nmcli afresh for each one, so nothing is cached between calls.
 * Listing and status go through active_connections, which hands the output of run_capture to
 * parse_nmcli_active and then picks out what the caller asked for; hang_up runs the program and
 * drops the result. A system without nmcli gets an object that lists nothing. system_ras chooses
 * between the two on its first call.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "platform/ras.hpp"

extern char** environ;

namespace tvx::platform {
namespace {

constexpr std::size_t kMaxOutput = 1u << 20;
constexpr std::chrono::seconds kCallLimit{10};

// Runs `exe` with `args` (no shell, through the one process starter), stdin and stderr on
// /dev/null, and gives its standard output when it exits with 0 within the time limit and before
// `deadline`; otherwise it is killed. Output beyond the cap counts as a failure.
std::optional<std::string> run_capture(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                       Ras::Clock::time_point deadline) {
  const auto started = std::chrono::steady_clock::now();
  if (deadline <= started) return std::nullopt;
  // The call's own limit applies when the caller's deadline is further off: no_deadline becomes 10
  // s from now, while a deadline 3 s away stays as it is.
  deadline = deadline - started > kCallLimit ? started + kCallLimit : deadline;
  // Untranslated output: the state words are matched literally.
  std::vector<std::string> env;
  // Other LC_ variables may stay, since LC_ALL outranks them.
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) != 0 && std::strncmp(*e, "LANG=", 5) != 0) env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  auto child = spawn_process({.program = exe, .args = args, .env = std::move(env), .null_stderr = true});
  if (!child) return std::nullopt;
  UniqueFd pipe = child->take_stdout();

  std::string out;
  bool ok = true;
  for (;;) {
    // Worked out anew each round, so interrupted waits and output arriving in pieces do not extend
    // the limit. Less than a whole millisecond left counts as expired, which also keeps a negative
    // timeout, meaning no limit, away from poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ok = false;
      break;
    }
    pollfd p{pipe.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    char buf[8192];
    ssize_t got = ::read(pipe.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes mean the output has ended, not that the program succeeded; the exit status below
    // decides that.
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
    if (out.size() > kMaxOutput) {
      ok = false;
      break;
    }
  }
  // Closed before the wait, so that a child still writing cannot hang on a full pipe that nobody
  // reads.
  pipe.reset();
  if (!ok) child->terminate();
  const int status = child->wait();
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

class NetworkManagerRas : public Ras {
 public:
  explicit NetworkManagerRas(std::filesystem::path nmcli) : nmcli_(std::move(nmcli)) {}

  // Only VPN connections stand for Remote Access ones: the bridges, veths and wired links of a
  // busy machine neither count against the capacity nor are listed.
  std::optional<std::vector<RasConnection>> enumerate(std::size_t capacity, Clock::time_point deadline) override {
    auto active = active_connections(deadline);
    if (!active) return std::nullopt;
    std::vector<RasConnection> out;
    for (auto& c : *active) {
      if (c.type != kNmRemoteAccessType) continue;
      // Tested before adding, so exactly `capacity` VPN connections fit. With a capacity of 2, a
      // third one fails the whole call instead of giving a shortened list.
      if (out.size() == capacity) return std::nullopt;
      out.push_back({std::move(c.uuid), std::move(c.name)});
    }
    return out;
  }

  std::optional<RasConnState> connect_status(const RasHandle& handle, Clock::time_point deadline) override {
    auto active = active_connections(deadline);
    if (!active) return std::nullopt;
    // A UUID that is no longer on the active list falls through to the same empty result as a
    // failed nmcli run.
    for (const auto& c : *active) {
      if (c.uuid != handle) continue;
      if (c.state == "activated") return RasConnState::connected;
      if (c.state == "activating") return RasConnState::connecting;
      if (c.state == "deactivating") return RasConnState::disconnecting;
      return RasConnState::other;
    }
    return std::nullopt;
  }

  // The word uuid before the handle makes nmcli look it up as a UUID and not as a connection name.
  void hang_up(const RasHandle& handle, Clock::time_point deadline) override {
    (void)run_capture(nmcli_, {"connection", "down", "uuid", handle}, deadline);
  }

 private:
  std::optional<std::vector<NmActiveConnection>> active_connections(Clock::time_point deadline) {
    auto out = run_capture(nmcli_, {"-t", "-f", "NAME,UUID,TYPE,STATE", "connection", "show", "--active"}, deadline);
    if (!out) return std::nullopt;
    return parse_nmcli_active(*out);
  }

  std::filesystem::path nmcli_;
};

class NoRas : public Ras {
 public:
  // An empty list is a success, so callers can tell a system without connections from a failed
  // call.
  std::optional<std::vector<RasConnection>> enumerate(std::size_t, Clock::time_point) override {
    return std::vector<RasConnection>{};
  }
  std::optional<RasConnState> connect_status(const RasHandle&, Clock::time_point) override { return std::nullopt; }
  void hang_up(const RasHandle&, Clock::time_point) override {}
};

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  // The default list serves only when PATH is unset; a PATH that is set but empty finds nothing.
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;  // a relative PATH entry would depend on the current folder
    auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::vector<NmActiveConnection> parse_nmcli_active(std::string_view output) {
  std::vector<NmActiveConnection> out;
  std::size_t pos = 0;
  while (pos < output.size()) {
    auto end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    // Starts with one field and opens another at each unescaped colon, so an empty line has one
    // field and "a:b" has two; both are dropped below.
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
      // The character after a backslash is taken literally, so "a\:b" stays one field, "a:b". A
      // backslash that ends the line has nothing to escape and is kept.
      if (line[i] == '\\' && i + 1 < line.size()) {
        fields.back() += line[++i];
      } else if (line[i] == ':') {
        fields.emplace_back();
      } else {
        fields.back() += line[i];
      }
    }
    if (fields.size() != 4) continue;
    out.push_back({std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(fields[3])});
  }
  return out;
}

std::unique_ptr<Ras> network_manager_ras(std::filesystem::path nmcli) {
  return std::make_unique<NetworkManagerRas>(std::move(nmcli));
}

std::unique_ptr<Ras> no_ras() { return std::make_unique<NoRas>(); }

Ras& system_ras() {
  // Initialised once even when several threads call at the same time; a later change of PATH has
  // no effect.
  static const std::unique_ptr<Ras> ras = [] {
    auto nmcli = find_in_path("nmcli");
    return nmcli ? network_manager_ras(*nmcli) : no_ras();
  }();
  return *ras;
}

}  // namespace tvx::platform
