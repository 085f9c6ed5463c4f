#pragma once
// The service's one shared state. Lock order where several plain locks are held together:
// status, then tunnel, then ads_counter; `upstreams` only under status; the asynchronous locks
// are never awaited while a plain lock is held.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "base/guarded.hpp"
#include "platform/engine_cgroup.hpp"
#include "service/dnsproxy.hpp"
#include "service/engine_paths.hpp"
#include "service/tunnel.hpp"
#include "service/tunnel_dns.hpp"

namespace tvx::async {
class AsyncMutex;
}

namespace tvx::platform {
class ChildProcess;
class ExitEvent;
class FilterEngine;
}  // namespace tvx::platform

namespace tvx::service {

struct EngineStatus {
  std::optional<std::string> error;    // error word of the last failure
  std::optional<std::string> message;  // detail of the last failure, or the engine's last error line
  std::string state;                   // "" (nothing happened yet), "disconnected", "connecting", "connected", "failed"
  std::uint64_t generation = 0;        // names the current engine run
  bool connected = false;
  bool dns_active = false;
};

// A running engine: dropping the record while the process runs kills it.
struct EngineProcess {
  std::unique_ptr<platform::ChildProcess> process;
  std::filesystem::path work_dir;
  std::unique_ptr<platform::ExitEvent> exit_event;

  EngineProcess();
  EngineProcess(EngineProcess&&) noexcept;
  EngineProcess& operator=(EngineProcess&&) noexcept;
  ~EngineProcess();
};

// Where the engine and its files are, and the platform the rule sets are written to. Production
// uses the defaults; tests place their own.
struct EngineSetup {
  std::function<std::optional<std::filesystem::path>()> find_engine = find_openvpn_exe;
  std::function<std::expected<std::filesystem::path, std::string>()> work_dir = engine_work_dir;
  std::function<std::expected<std::filesystem::path, std::string>()> make_work_dir;  // default: under /run
  platform::FilterEngine* filter_platform = nullptr;   // default: the system's nftables engine
  std::function<std::vector<std::filesystem::path>()> firewall_apps = firewall_app_paths;
  // The group the engine started in `work_dir` joins, which the firewall permits; none: this
  // service's own group inside the engine's group.
  std::function<std::optional<platform::AppGroup>(const std::filesystem::path& program,
                                                  const std::filesystem::path& work_dir)>
      engine_group;
  // At start: ends the engines that an earlier run of this service left running.
  std::function<void()> end_left_engines;
  // Once the engine has ended at a disconnect or the service's stop: its group goes.
  std::function<void()> release_engine_group;
  std::chrono::milliseconds stop_wait = std::chrono::seconds(8);
  DnsListen dns_listen = {};
  // Where the tunnel's DNS is applied to the system's resolver; none leaves it alone.
  std::optional<platform::DnsPlace> system_dns;
  std::function<void(std::string_view)> log;         // default: service_log
  std::function<void(std::string_view)> engine_log;  // one engine line; default: engine.log
  std::function<void()> clear_engine_log;            // default: empties engine.log
};

struct AdsCounterSlot {
  std::mutex mutex;
  std::shared_ptr<BlockedCounter> counter;  // present exactly while a DNS proxy started by the service runs
};

struct ServiceContext {
  explicit ServiceContext(const asio::any_io_executor& executor, EngineSetup setup = {});
  ~ServiceContext();
  ServiceContext(const ServiceContext&) = delete;
  ServiceContext& operator=(const ServiceContext&) = delete;

  // What starting and stopping the DNS proxy work on.
  DnsProxyControl dns_proxy_control();

  asio::any_io_executor executor;
  EngineSetup setup;
  // Shared on their own: the engine's output monitors hold them.
  std::shared_ptr<Guarded<EngineStatus>> status = std::make_shared<Guarded<EngineStatus>>();
  std::shared_ptr<TunnelSlot> tunnel = std::make_shared<TunnelSlot>();  // the rule set's one owner
  AdsCounterSlot ads_counter;
  std::shared_ptr<DnsUpstreams> upstreams = std::make_shared<DnsUpstreams>();
  std::shared_ptr<TunnelDns> tunnel_dns = std::make_shared<TunnelDns>();
  std::unique_ptr<async::AsyncMutex> engine_lock;  // guards `engine`
  std::optional<EngineProcess> engine;
  std::unique_ptr<async::AsyncMutex> dns_proxy_lock;  // guards `dns_proxy`
  std::optional<DnsProxy> dns_proxy;
  // Serializes the requests that change the engine (connect, disconnect, protect, update), so
  // an older connect never replaces a newer engine and a disconnect never leaves a tunnel up.
  std::unique_ptr<async::AsyncMutex> operation_lock;
};

}  // namespace tvx::service
