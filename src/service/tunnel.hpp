#pragma once
// The tunnel's firewall policy and its one owner. The tunnel's state and the user's choices
// decide the rule set; the request handlers and the engine monitor report what happened, and
// the owner brings the rule set to the policy in one transaction, the tunnel permit included.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/guarded.hpp"
#include "service/firewall.hpp"

namespace tvx::service {

enum class TunnelState : std::uint8_t {
  None,        // no tunnel wanted: no rule set
  Connecting,  // a connect asked for the tunnel, or it restarts
  Connected,   // the engine reported the tunnel up
  Dropped,     // the tunnel went down after it had been up, and the kill switch holds the traffic
};

struct TunnelChoices {
  bool kill_switch = false;
  bool block_ads = false;  // DNS only through the tunnel or the local proxy
  bool operator==(const TunnelChoices&) const = default;
};

// The rule set a state asks for with these choices; none for `None`. Every set guards IPv6.
std::optional<TunnelChoices> tunnel_policy(TunnelState state, TunnelChoices choices);

struct Tunnel {
  TunnelState state = TunnelState::None;
  std::optional<Firewall> rule_set;  // the set in force: its choices, its tunnel permit, its DNS block
  // The engine's configuration for this run says "block-outside-dns", which the service does in
  // its stead: while the run's adapter is let through, DNS stays inside it.
  bool block_outside_dns = false;
  // Where sets are built, and where failures are written; fixed once the service has started.
  platform::FilterEngine* platform = nullptr;
  std::function<std::vector<std::filesystem::path>()> app_paths;
  // The engine the outside-DNS block spares; none: outside DNS is left alone (the service does
  // not manage the system's DNS).
  std::function<std::vector<std::filesystem::path>()> engine_paths;
  std::function<void(std::string_view)> log;
};
using TunnelSlot = Guarded<Tunnel>;

// What is reported to the owner.
namespace tunnel_event {
struct Connect {  // a connect request, before its engine starts
  TunnelChoices choices;
};
struct NotStarted {  // that connect refused before starting an engine
  bool was_up = false;  // a tunnel had been up and counts as held
};
struct Protect {  // the kill switch asked for; ad blocking stays as it is
  bool kill_switch = false;
};
struct RunStarted {  // an engine run starts with this configuration
  bool block_outside_dns = false;
};
struct RunEnded {};  // the service ended the engine run (a stop, a new connect)
struct AdapterOpened {
  std::string alias;
  bool new_index = false;  // reopened under the same name with a new interface (Linux): permit again
};
struct Up {};
struct Restarting {};
struct OutputEnded {  // the engine's output ended for the current run
  bool was_up = false;
};
struct Disconnect {};
}  // namespace tunnel_event

using TunnelEvent =
    std::variant<tunnel_event::Connect, tunnel_event::NotStarted, tunnel_event::Protect, tunnel_event::RunStarted,
                 tunnel_event::RunEnded, tunnel_event::AdapterOpened, tunnel_event::Up, tunnel_event::Restarting,
                 tunnel_event::OutputEnded, tunnel_event::Disconnect>;

// Moves the tunnel to its next state and applies that state's policy. A set that cannot be built
// leaves the one in force as it was ("firewall: ..." in the log); a set with a new permit replaces
// the old one only once it is whole.
void report(Tunnel& tunnel, const TunnelEvent& event);

}  // namespace tvx::service
