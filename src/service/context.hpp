#pragma once
// The service's one shared state. Lock order where several plain locks are held together:
// status, then firewall, then ads_counter; the asynchronous locks are never awaited while a
// plain lock is held.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.hpp"

namespace tvx::service {

struct EngineStatus {
  std::optional<std::string> error;    // error word of the last failure
  std::optional<std::string> message;  // detail of the last failure, or the engine's last error line
  std::string state;                   // "" (nothing happened yet), "disconnected", "connecting", "connected", "failed"
  std::uint64_t generation = 0;        // names the current engine run
  bool connected = false;
  bool dns_active = false;
};

using AdsCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct ServiceContext {
  // Shared on its own: the engine's output monitors hold it.
  std::shared_ptr<Guarded<EngineStatus>> status = std::make_shared<Guarded<EngineStatus>>();
  Guarded<AdsCounter> ads_counter;  // present exactly while a DNS proxy started by the service runs
};

}  // namespace tvx::service
