/*
 * Plays a Remote Access system in memory, on a clock that moves only when a call takes time or
 * sleep_for is used. A scripted call is first counted or recorded, then spends its time in
 * take_call, and then answers from entries_. A hang-up merely stamps the entry with the time;
 * whether the connection is gone is worked out later from that stamp. The public RasModel methods
 * lock mutex_, and the private helpers expect it to be held.
 */
#include "platform/ras.hpp"

#include <algorithm>
#include <thread>

namespace tvx::platform {

void Ras::sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

void RasModel::add(Connection c) {
  std::lock_guard lock(mutex_);
  entries_.push_back({std::move(c), std::nullopt});
}

std::vector<RasHandle> RasModel::hang_ups() const {
  std::lock_guard lock(mutex_);
  return hang_ups_;
}

std::size_t RasModel::status_calls() const {
  std::lock_guard lock(mutex_);
  return status_calls_;
}

std::size_t RasModel::enumerations() const {
  std::lock_guard lock(mutex_);
  return enumerations_;
}

Ras::Clock::duration RasModel::elapsed() const {
  std::lock_guard lock(mutex_);
  return now_ - start_;
}

// With `after` at 500 ms and a hang-up at 2 s, this is false at 2.4 s and true from 2.5 s on.
bool RasModel::gone(const Entry& e, const std::optional<std::chrono::milliseconds>& after) const {
  return e.hung_up_at && after && now_ - *e.hung_up_at >= *after;
}

// The call's time passes; false when it ran into its deadline.
bool RasModel::take_call(Clock::time_point deadline) {
  if (deadline <= now_) return false;
  // Ending exactly at the deadline counts as cut short: with 100 ms left, a call of 100 ms fails
  // and one of 99 ms succeeds.
  if (call_takes >= deadline - now_) {
    now_ = deadline;
    return false;
  }
  now_ += call_takes;
  return true;
}

std::optional<std::vector<RasConnection>> RasModel::enumerate(std::size_t capacity, Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  ++enumerations_;
  if (!take_call(deadline) || fail_enumeration) return std::nullopt;
  std::vector<RasConnection> out;
  for (const auto& e : entries_) {
    if (!gone(e, e.c.listed_until)) out.push_back({e.c.handle, e.c.entry_name});
  }
  if (out.size() > capacity) return std::nullopt;
  return out;
}

std::optional<RasConnState> RasModel::connect_status(const RasHandle& handle, Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  ++status_calls_;
  if (!take_call(deadline)) return std::nullopt;
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.c.handle == handle; });
  if (it == entries_.end() || gone(*it, it->c.status_gone_after)) return std::nullopt;
  return it->hung_up_at ? RasConnState::disconnecting : it->c.state;
}

void RasModel::hang_up(const RasHandle& handle, Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  hang_ups_.push_back(handle);
  if (!take_call(deadline)) return;
  for (auto& e : entries_) {
    // The stamp is taken after the call's own time has passed, and a repeated hang-up does not
    // restart the countdown.
    if (e.c.handle == handle && !e.hung_up_at) e.hung_up_at = now_;
  }
}

Ras::Clock::time_point RasModel::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void RasModel::sleep_for(std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  now_ += d;
}

}  // namespace tvx::platform
