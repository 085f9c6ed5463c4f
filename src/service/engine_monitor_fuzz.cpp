#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/engine_monitor.hpp"
#include "service/status_reply.hpp"

// One line of engine output, and the engine's status file, through every reader of them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)tvx::service::pushed_dns_servers(line);
  (void)tvx::service::windows_adapter_alias(line);
  (void)tvx::service::linux_adapter_alias(line);
  tvx::service::EngineStatus status{.state = "connected"};
  tvx::service::apply_state_rules(status, line);
  tvx::service::apply_message_rule(status, line);
  (void)tvx::service::read_traffic_counters(line);
  return 0;
}
