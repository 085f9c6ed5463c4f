#pragma once
// Stand-in for the Windows service control manager: the dispatcher, the control handler
// registration and the status reports. On Linux the dispatcher runs the service main on a
// thread of its own while the calling thread turns SIGTERM and SIGINT into stop controls;
// status reports are recorded and, under systemd, sent to its notify socket.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tvx::platform {

inline constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;
inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t NO_ERROR = 0;
inline constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;

struct ServiceStatus {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;

  bool operator==(const ServiceStatus&) const = default;
};

// control code, event type, event data -> Windows error number
using ControlHandler = std::function<std::uint32_t(std::uint32_t, std::uint32_t, void*)>;

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // `name` is the zero-terminated UTF-16 service name.
  virtual std::expected<void, std::string> register_handler(std::u16string_view name, ControlHandler handler) = 0;
  virtual std::expected<void, std::string> set_status(const ServiceStatus& status) = 0;
};

using ServiceMain = std::function<void(ServiceControl&, std::vector<std::u16string> args)>;

struct ServiceTableEntry {
  std::u16string name;  // zero-terminated
  ServiceMain main;
};

// Runs the first entry's main on a thread of its own and delivers stop controls to its handler
// until it returns. Returns 0, or an error text when the dispatcher cannot start.
std::expected<void, std::string> start_service_dispatcher(const std::vector<ServiceTableEntry>& table);

// A recorder for tests: keeps the handler and every report.
class RecordingServiceControl : public ServiceControl {
 public:
  std::expected<void, std::string> register_handler(std::u16string_view name, ControlHandler handler) override;
  std::expected<void, std::string> set_status(const ServiceStatus& status) override;

  std::u16string registered_name;
  ControlHandler handler;
  std::vector<ServiceStatus> reports;
  bool fail_register = false;
  bool fail_status = false;
};

}  // namespace tvx::platform
