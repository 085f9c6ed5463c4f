#include "service/tunnel.hpp"

#include <utility>

namespace tvx::service {
namespace {

namespace ev = tunnel_event;

struct Applied {
  std::optional<std::string> failure;         // no new set: the one in force stays as it was
  std::optional<std::string> permit_failure;  // the set stands without the adapter's permit
};

// The outside-DNS block the run asks for, with the adapter it keeps DNS inside.
std::optional<OutsideDnsRequest> outside_dns_for(const Tunnel& t) {
  if (!t.block_outside_dns || !t.engine_paths) return std::nullopt;
  return OutsideDnsRequest{t.engine_paths()};
}

// The one place the rule set changes: to the policy of `state` with `choices`, letting `adapter`
// through (and keeping DNS inside it when the run asks). A change of choices builds a whole new
// set, permit and DNS block included, before the old one goes.
Applied apply_policy(Tunnel& t, TunnelState state, TunnelChoices choices, const std::optional<std::string>& adapter,
                     bool new_index = false) {
  t.state = state;
  Applied out;
  auto wanted = tunnel_policy(state, choices);
  auto& set = t.rule_set;
  if (!wanted) {
    if (set) remove_firewall(std::move(*set));
    set.reset();
    return out;
  }
  if (set && set->kill_switch == wanted->kill_switch && set->block_ads == wanted->block_ads) {
    if (!adapter) {
      // The block lives only with the run that asked for it.
      if (!t.block_outside_dns) {
        if (auto dropped = drop_outside_dns(*set); !dropped) out.permit_failure = dropped.error();
      }
      return out;
    }
    auto earlier = new_index ? std::exchange(set->tunnel_alias, std::nullopt) : set->tunnel_alias;
    if (auto permitted = permit_tunnel(*set, *adapter, outside_dns_for(t)); !permitted) {
      set->tunnel_alias = earlier;
      out.permit_failure = permitted.error();
    }
    return out;
  }
  std::optional<TunnelPermit> permit;
  std::optional<std::string> permit_failure;
  if (adapter) {
    auto found = tunnel_permit_for(*t.platform, *adapter);
    if (found) permit = std::move(*found);
    else permit_failure = found.error();
  }
  auto built = apply_firewall(*t.platform, wanted->kill_switch, wanted->block_ads, t.app_paths(), permit,
                              outside_dns_for(t));
  if (!built) {
    out.failure = built.error();
    return out;
  }
  out.permit_failure = std::move(permit_failure);
  std::optional<Firewall> old = std::move(set);
  set = std::move(*built);
  if (old) remove_firewall(std::move(*old));
  return out;
}

struct Reporter {
  Tunnel& t;

  void log(const std::optional<std::string>& failure) const {
    if (failure && t.log) t.log("firewall: " + *failure);
  }
  // What the set in force has: its choices and its adapter, which a replacement carries over.
  TunnelChoices held_choices() const {
    return t.rule_set ? TunnelChoices{t.rule_set->kill_switch, t.rule_set->block_ads} : TunnelChoices{};
  }
  std::optional<std::string> held_adapter() const { return t.rule_set ? t.rule_set->tunnel_alias : std::nullopt; }

  void operator()(const ev::Connect& e) const {
    // The engine is about to restart: a permit that no longer takes is no failure of the connect.
    log(apply_policy(t, TunnelState::Connecting, e.choices, held_adapter()).failure);
  }
  void operator()(const ev::NotStarted& e) const {
    // A set the connect put in place stays until the next request; without one nothing is wanted.
    if (!t.rule_set && !e.was_up) t.state = TunnelState::None;
  }
  void operator()(const ev::Protect& e) const {
    if (!t.rule_set && t.state == TunnelState::None) return;
    auto applied = apply_policy(t, t.state, {e.kill_switch, held_choices().block_ads}, held_adapter());
    log(applied.failure);
    log(applied.permit_failure);
  }
  void operator()(const ev::RunStarted& e) const { t.block_outside_dns = e.block_outside_dns; }
  void operator()(const ev::RunEnded&) const {
    t.block_outside_dns = false;
    if (t.rule_set) log(apply_policy(t, t.state, held_choices(), std::nullopt).permit_failure);
  }
  void operator()(const ev::AdapterOpened& e) const {
    if (!t.rule_set) return;  // nothing to let it through; the alias is not kept
    log(apply_policy(t, t.state, held_choices(), e.alias, e.new_index).permit_failure);
  }
  void operator()(const ev::Up&) const { t.state = TunnelState::Connected; }
  void operator()(const ev::Restarting&) const { t.state = TunnelState::Connecting; }
  void operator()(const ev::OutputEnded& e) const {
    bool held = e.was_up && t.rule_set && t.rule_set->kill_switch;
    t.block_outside_dns = false;
    log(apply_policy(t, held ? TunnelState::Dropped : TunnelState::None, held_choices(), std::nullopt).permit_failure);
  }
  void operator()(const ev::Disconnect&) const {
    t.block_outside_dns = false;
    apply_policy(t, TunnelState::None, {}, std::nullopt);
  }
};

}  // namespace

std::optional<TunnelChoices> tunnel_policy(TunnelState state, TunnelChoices choices) {
  if (state == TunnelState::None) return std::nullopt;
  return choices;
}

void report(Tunnel& tunnel, const TunnelEvent& event) { std::visit(Reporter{tunnel}, event); }

}  // namespace tvx::service
