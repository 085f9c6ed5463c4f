/*
 * Keeps one ledger of clients and buffered bytes under a single mutex, in total and per uid. take
 * opens a uid's entry, reserve and give_back move its bytes while a slot is held, and release
 * closes the entry with the uid's last client.
 */
#include "service/client_slots.hpp"

namespace tvx::service {
namespace {

constexpr std::uint32_t kRoot = 0;

}  // namespace

ClientSlots::Slot ClientSlots::take(std::uint32_t uid) {
  std::lock_guard lock(mutex_);
  auto& mine = per_uid_[uid];
  if (clients_ >= bounds_.max_clients || mine.clients >= bounds_.max_clients_per_uid) {
    // The lookup above may have just made this entry; a refused uid without clients must not leave
    // it behind.
    if (mine.clients == 0) per_uid_.erase(uid);
    return {};
  }
  ++clients_;
  ++mine.clients;
  return Slot(this, uid);
}

bool ClientSlots::reserve(std::uint32_t uid, std::size_t n) {
  std::lock_guard lock(mutex_);
  if (buffered_ + n > bounds_.max_buffered) return false;
  auto& mine = per_uid_[uid];
  if (uid != kRoot) {
    if (mine.bytes + n > bounds_.max_buffered_per_uid) return false;
    // With the default bounds the other accounts together stop at 7 MiB, which leaves root 1 MiB
    // of the 8.
    if (buffered_by_others_ + n + bounds_.root_reserve > bounds_.max_buffered) return false;
    buffered_by_others_ += n;
  }
  mine.bytes += n;
  buffered_ += n;
  return true;
}

void ClientSlots::give_back(std::uint32_t uid, std::size_t n) {
  std::lock_guard lock(mutex_);
  buffered_ -= n;
  if (uid != kRoot) buffered_by_others_ -= n;
  per_uid_[uid].bytes -= n;
}

void ClientSlots::release(std::uint32_t uid, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  --clients_;
  buffered_ -= bytes;
  if (uid != kRoot) buffered_by_others_ -= bytes;
  if (auto it = per_uid_.find(uid); it != per_uid_.end()) {
    it->second.bytes -= bytes;
    if (--it->second.clients == 0) per_uid_.erase(it);
  }
}

}  // namespace tvx::service
