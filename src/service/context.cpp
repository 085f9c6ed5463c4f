#include "service/context.hpp"

#include <unistd.h>

#include "base/async.hpp"
#include "platform/filter_engine.hpp"
#include "platform/process.hpp"
#include "service/log.hpp"

namespace tvx::service {
namespace {

void append_engine_log(std::string_view line) {
  auto fd = open_service_file("engine.log", false);
  if (!fd) return;
  std::string entry(line);
  entry += '\n';
  if (::write(fd.get(), entry.data(), entry.size()) < 0) return;  // a line not logged is all we lose
}

// Fills in the production values of what the caller left unset.
EngineSetup complete(EngineSetup s) {
  if (!s.make_work_dir) s.make_work_dir = [] { return make_engine_work_dir("/run"); };
  if (!s.filter_platform) s.filter_platform = &platform::system_filter_engine();
  if (!s.log) s.log = [](std::string_view m) { service_log(m); };
  if (!s.engine_log) s.engine_log = append_engine_log;
  if (!s.clear_engine_log) s.clear_engine_log = [] { (void)open_service_file("engine.log", true); };
  if (!s.engine_group) {
    // Every service's engines share the group the firewall permits (one per engine file); each
    // service keeps its own inside it, so that a service ends only what is its own.
    s.engine_group = [log = s.log](const std::filesystem::path& program,
                                   const std::filesystem::path& work_dir) -> std::optional<platform::AppGroup> {
      auto group = platform::app_group_for(program, platform::default_app_group_root());
      if (group) group = platform::service_group(*group, work_dir);
      if (group) return *group;
      log("firewall: " + group.error());
      return std::nullopt;
    };
  }
  // The engine's group and this service's engine folder, when both are known.
  auto engine_place = [find = s.find_engine, work = s.work_dir]()
      -> std::optional<std::pair<platform::AppGroup, std::filesystem::path>> {
    auto program = find();
    auto folder = work();
    if (!program || !folder) return std::nullopt;
    auto group = platform::app_group_for(*program, platform::default_app_group_root());
    if (!group) return std::nullopt;
    return std::pair{*group, *folder};
  };
  if (!s.end_left_engines) {
    s.end_left_engines = [engine_place, log = s.log] {
      auto place = engine_place();
      if (!place) return;
      if (auto ended = platform::end_service_engines(place->first, place->second))
        log("engine: ended " + std::to_string(ended) + " engine process(es) left by an earlier run of this service");
    };
  }
  if (!s.release_engine_group) {
    s.release_engine_group = [engine_place] {
      if (auto place = engine_place()) platform::remove_service_group(place->first, place->second);
    };
  }
  return s;
}

}  // namespace

EngineProcess::EngineProcess() = default;
EngineProcess::EngineProcess(EngineProcess&&) noexcept = default;
EngineProcess& EngineProcess::operator=(EngineProcess&&) noexcept = default;
EngineProcess::~EngineProcess() = default;

ServiceContext::ServiceContext(const asio::any_io_executor& ex, EngineSetup s)
    : executor(ex),
      setup(complete(std::move(s))),
      engine_lock(std::make_unique<async::AsyncMutex>(ex)),
      dns_proxy_lock(std::make_unique<async::AsyncMutex>(ex)),
      operation_lock(std::make_unique<async::AsyncMutex>(ex)) {
  {
    auto t = tunnel->lock();
    t->platform = setup.filter_platform;
    t->app_paths = setup.firewall_apps;
    // Where the service keeps the system's DNS it also keeps DNS inside the tunnel, as the
    // Windows engine does for "block-outside-dns".
    if (setup.system_dns) {
      t->engine_paths = [find = setup.find_engine] {
        auto program = find();
        return program ? std::vector{*program} : std::vector<std::filesystem::path>{};
      };
    }
    t->log = setup.log;
  }
  tunnel_dns->place = setup.system_dns;
  tunnel_dns->log = setup.log;
}

ServiceContext::~ServiceContext() = default;

DnsProxyControl ServiceContext::dns_proxy_control() {
  return {*dns_proxy_lock, dns_proxy, ads_counter.mutex, ads_counter.counter, upstreams, setup.log, setup.dns_listen};
}

}  // namespace tvx::service
