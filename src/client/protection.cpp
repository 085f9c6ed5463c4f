/*
 * Joins the saved protection choices with the flags the service reports. The query runs on the
 * blocking pool, its answer comes back to the coroutine, and only then are the settings locked and
 * copied, so the lock is never held across the wait.
 */
#include "client/protection.hpp"

#include <exception>
#include <string>

namespace tvx::client {

LiveProtectionQuery live_protection_query(ServicePipe pipe) {
  return [pipe = std::move(pipe)]() -> std::optional<json::OrderedJson> {
    auto status = query_protection_status(pipe);
    if (!status) return std::nullopt;
    return protection_status_json(*status);
  };
}

json::OrderedJson protection_state_json(const ProtectionState& p) {
  json::OrderedJson o = json::OrderedJson::object();
  o["killSwitch"] = p.kill_switch;
  o["blockAds"] = p.block_ads;
  o["active"] = p.active ? *p.active : json::OrderedJson(nullptr);
  return o;
}

ProtectionState protection_state(AppState& state, std::optional<json::OrderedJson> active) {
  ProtectionState p;
  {
    auto c = state.config.lock();
    // An unset choice is reported as on, in line with the default in ProtectionState.
    p.kill_switch = c->kill_switch.value_or(true);
    p.block_ads = c->block_ads;
  }
  p.active = std::move(active);
  return p;
}

async::Task<std::expected<ProtectionState, CommandError>> read_protection(AppState& state, asio::thread_pool& pool,
                                                                         LiveProtectionQuery query) {
  std::optional<json::OrderedJson> active;
  std::optional<std::string> failure;
  try {
    // Capturing by reference is sound because query is a by-value parameter, kept in the coroutine
    // frame until the awaited task ends.
    auto answered = co_await async::run_blocking(pool, [&query] { return query(); });
    active = std::move(answered);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) co_return std::unexpected(message_error("Internal error: " + *failure));
  co_return protection_state(state, std::move(active));
}

}  // namespace tvx::client
