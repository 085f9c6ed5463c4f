// Process entry: the service role with "--service", else the desktop application, which lives
// in the module beside the executable (the service never maps the window shell's libraries).
#include <span>

#include "roles/app_module.hpp"
#include "roles/entry.hpp"
#include "service/service.hpp"

int main(int argc, char** argv) {
  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  if (tvx::roles::is_service_role(args)) return tvx::service::run_service_role();
  tvx::roles::run_application_module(args);
}
