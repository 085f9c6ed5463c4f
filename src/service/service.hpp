#pragma once
// The service role: entry, control handler and lifecycle.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dns.hpp"
#include "platform/pipe.hpp"
#include "platform/service_control.hpp"

namespace tvx::async {
class Event;
}

namespace tvx::service {

inline constexpr std::string_view SERVICE_NAME = "TunvexorService";

std::u16string service_name_wide();

// The control handler; `context` is the stop signal.
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                      void* context);

struct ServiceOptions {
  std::string pipe_path = platform::SERVICE_PIPE_PATH;
  // Finishes an update hand-over left by the previous run; never fails.
  std::function<void()> read_relaunch;
  // Where the tunnel's DNS reaches the system's resolver; none leaves the system's DNS alone.
  std::optional<platform::DnsPlace> system_dns;
};

void service_main(platform::ServiceControl& control, std::vector<std::u16string> args,
                  const ServiceOptions& options = {});

// The process entry of the service role: hands the service table to the dispatcher.
int run_service_role();

}  // namespace tvx::service
