#pragma once
// Remote Access connections: enumeration, status and hang-up, plus the clock the bounded waits
// run on. Linux stand-in: NetworkManager's active VPN connections through nmcli (when
// installed), else a system without any; tests use RasModel.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvx::platform {

// Identifies one connection for as long as it exists (a connection UUID under NetworkManager).
using RasHandle = std::string;

struct RasConnection {
  RasHandle handle;
  std::string entry_name;  // UTF-8
};

enum class RasConnState { connecting, connected, disconnecting, other };

// Every call gives up at its `deadline` (on the clock of now()); a call cut short fails. Without
// one of the caller's, a call still ends within a limit of its own.
class Ras {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point no_deadline = Clock::time_point::max();
  virtual ~Ras() = default;
  // The connections in enumeration order; nothing when the call fails, including when more than
  // `capacity` connections exist.
  virtual std::optional<std::vector<RasConnection>> enumerate(std::size_t capacity,
                                                              Clock::time_point deadline = no_deadline) = 0;
  // The connection's state; nothing when the call fails (the connection no longer exists).
  virtual std::optional<RasConnState> connect_status(const RasHandle& handle,
                                                     Clock::time_point deadline = no_deadline) = 0;
  // Asks the system to hang the connection up; the outcome is not reported.
  virtual void hang_up(const RasHandle& handle, Clock::time_point deadline = no_deadline) = 0;
  virtual Clock::time_point now() { return Clock::now(); }
  virtual void sleep_for(std::chrono::milliseconds d);
};

// The NetworkManager connection type that stands for a Remote Access connection; the others
// (wired, bridges, veths, loopback) are not enumerated.
inline constexpr std::string_view kNmRemoteAccessType = "vpn";

// NetworkManager through the nmcli program at `nmcli` (an argument list, never a shell).
std::unique_ptr<Ras> network_manager_ras(std::filesystem::path nmcli);
// A system without Remote Access connections.
std::unique_ptr<Ras> no_ras();
// nmcli from PATH when present, else no_ras(); made once per process.
Ras& system_ras();

// Parses the lines of `nmcli -t -f NAME,UUID,TYPE,STATE connection show --active`: fields split at
// ':' unless escaped as "\:", "\\" standing for a backslash. Lines that do not hold four fields
// are skipped.
struct NmActiveConnection {
  std::string name;
  std::string uuid;
  std::string type;
  std::string state;  // "activating", "activated", "deactivating", ...
};
std::vector<NmActiveConnection> parse_nmcli_active(std::string_view output);

// A scripted system for tests: a virtual clock that sleeping advances, and connections that go
// away at set times after their hang-up.
class RasModel : public Ras {
 public:
  struct Connection {
    RasHandle handle;
    std::string entry_name;
    RasConnState state = RasConnState::connected;
    // Time from the hang-up until the status call fails, and until the enumeration no longer
    // lists the connection; nothing means never.
    std::optional<std::chrono::milliseconds> status_gone_after = std::chrono::milliseconds(0);
    std::optional<std::chrono::milliseconds> listed_until = std::chrono::milliseconds(0);
  };

  void add(Connection c);
  bool fail_enumeration = false;
  // How long each call takes (a stalled system); a call that would pass its deadline ends there
  // and fails.
  std::chrono::milliseconds call_takes{0};

  // What the code under test did.
  std::vector<RasHandle> hang_ups() const;
  std::size_t status_calls() const;
  std::size_t enumerations() const;
  Clock::duration elapsed() const;

  std::optional<std::vector<RasConnection>> enumerate(std::size_t capacity,
                                                      Clock::time_point deadline = no_deadline) override;
  std::optional<RasConnState> connect_status(const RasHandle& handle,
                                             Clock::time_point deadline = no_deadline) override;
  void hang_up(const RasHandle& handle, Clock::time_point deadline = no_deadline) override;
  Clock::time_point now() override;
  void sleep_for(std::chrono::milliseconds d) override;

 private:
  struct Entry {
    Connection c;
    std::optional<Clock::time_point> hung_up_at;
  };
  bool gone(const Entry& e, const std::optional<std::chrono::milliseconds>& after) const;
  bool take_call(Clock::time_point deadline);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<RasHandle> hang_ups_;
  std::size_t status_calls_ = 0;
  std::size_t enumerations_ = 0;
  Clock::time_point start_{};
  Clock::time_point now_{};
};

}  // namespace tvx::platform
