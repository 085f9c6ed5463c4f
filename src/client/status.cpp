/*
 * Turns the status and scenario records into the JSON the front-end reads. Keys appear in the
 * order they are assigned, because the object type keeps insertion order, so moving a line changes
 * the output text. Absent optionals are written as null rather than left out.
 */
#include "client/status.hpp"

namespace tvx::client {
namespace {

template <class T>
json::OrderedJson or_null(const std::optional<T>& v) {
  return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr);
}

}  // namespace

std::string_view phase_name(VpnPhase p) {
  switch (p) {
    case VpnPhase::disconnected: return "disconnected";
    case VpnPhase::connecting: return "connecting";
    case VpnPhase::connected: return "connected";
    case VpnPhase::disconnecting: return "disconnecting";
  }
  // Reached by a value outside the four enumerators, which a cast can produce; without a default
  // label the compiler can warn when an enumerator is added.
  return "disconnected";
}

json::OrderedJson vpn_status_json(const VpnStatus& s) {
  json::OrderedJson o = json::OrderedJson::object();
  o["phase"] = phase_name(s.phase);
  o["serverId"] = or_null(s.server_id);
  o["serverName"] = or_null(s.server_name);
  o["connectedAt"] = or_null(s.connected_at);
  o["notice"] = or_null(s.notice);
  o["blocked"] = s.blocked;
  return o;
}

json::OrderedJson scenario_state_json(const ScenarioState& s) {
  json::OrderedJson o = json::OrderedJson::object();
  if (s.rotation) {
    const Rotation& r = *s.rotation;
    json::OrderedJson rot = json::OrderedJson::object();
    rot["everyMinutes"] = r.every_minutes;
    rot["countries"] = json::OrderedJson(r.countries);
    rot["order"] = r.order;
    rot["nextAt"] = r.next_at;
    rot["step"] = r.step;
    o["rotation"] = std::move(rot);
  } else {
    // Assigned in both branches, so "rotation" stays ahead of "offAt" either way.
    o["rotation"] = nullptr;
  }
  o["offAt"] = or_null(s.off_at);
  return o;
}

json::OrderedJson scenario_tick_json(const ScenarioTick& t) {
  json::OrderedJson o = json::OrderedJson::object();
  o["step"] = t.step;
  o["countries"] = json::OrderedJson(t.countries);
  o["order"] = t.order;
  return o;
}

}  // namespace tvx::client
