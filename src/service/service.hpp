#pragma once
// The service role: entry, control handler, lifecycle, and the service log.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dns.hpp"
#include "base/unique_fd.hpp"
#include "platform/pipe.hpp"
#include "platform/service_control.hpp"

namespace tvx::async {
class Event;
}

namespace tvx::service {

inline constexpr std::string_view SERVICE_NAME = "TunvexorService";

std::u16string service_name_wide();

// "Tunvexor" under $ProgramData (/var/lib when unset, empty or not UTF-8). Every call creates
// the folder (root-owned, not writable by others) and ignores a failure to do so.
std::filesystem::path service_data_dir();

// Opens a file of the service's folder for writing, refusing links: a root service must not be
// led to write elsewhere. `truncate` empties it, else it is appended to.
UniqueFd open_service_file(std::string_view name, bool truncate);

// Appends "[{unix_now}] {message}\n" to service.log; never fails towards the caller.
void service_log(std::string_view message);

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
