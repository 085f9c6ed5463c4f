#pragma once
// The pipe's clients being served, counted in all and per uid, and the request bytes they hold.
// Each account has a share of the bytes well below the whole, and part of the whole is kept for
// root: one account that holds all it may still leaves the others theirs, and root is answered
// whatever the rest hold.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace tvx::service {

struct PipeBounds {
  std::size_t max_clients = 512;
  std::size_t max_clients_per_uid = 64;
  std::size_t max_buffered = 8 * 1024 * 1024;
  std::size_t max_buffered_per_uid = 1024 * 1024;  // for each account but root
  std::size_t root_reserve = 1024 * 1024;          // of `max_buffered`, for root alone
};

class ClientSlots {
 public:
  explicit ClientSlots(const PipeBounds& bounds) : bounds_(bounds) {}
  ClientSlots(const ClientSlots&) = delete;
  ClientSlots& operator=(const ClientSlots&) = delete;

  // A client's place; giving it back, with the bytes it holds, when dropped.
  class Slot {
   public:
    Slot() = default;
    Slot(ClientSlots* owner, std::uint32_t uid) : owner_(owner), uid_(uid) {}
    Slot(Slot&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), uid_(o.uid_), bytes_(std::exchange(o.bytes_, 0)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->release(uid_, bytes_);
    }
    explicit operator bool() const { return owner_ != nullptr; }
    // Counts `n` more bytes held for this client; false when that would pass its account's share
    // or what the service holds in all.
    bool hold(std::size_t n) {
      if (!owner_->reserve(uid_, n)) return false;
      bytes_ += n;
      return true;
    }
    void drop_bytes() { owner_->give_back(uid_, std::exchange(bytes_, 0)); }

   private:
    ClientSlots* owner_ = nullptr;
    std::uint32_t uid_ = 0;
    std::size_t bytes_ = 0;
  };

  // A place for a client of `uid`; an empty slot when it has no room.
  Slot take(std::uint32_t uid);

 private:
  struct Usage {
    std::size_t clients = 0;
    std::size_t bytes = 0;
  };
  bool reserve(std::uint32_t uid, std::size_t n);
  void give_back(std::uint32_t uid, std::size_t n);
  void release(std::uint32_t uid, std::size_t bytes);

  const PipeBounds bounds_;
  std::mutex mutex_;
  std::size_t clients_ = 0;
  std::size_t buffered_ = 0;
  std::size_t buffered_by_others_ = 0;  // by every account but root
  std::map<std::uint32_t, Usage> per_uid_;
};

}  // namespace tvx::service
