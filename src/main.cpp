// Process entry: the service role with "--service", else the desktop application.
#include <span>

#include "service/service.hpp"
#include "shell/application.hpp"
#include "shell/entry.hpp"

int main(int argc, char** argv) {
  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  if (tvx::shell::is_service_role(args)) return tvx::service::run_service_role();
  tvx::shell::run_application(args);
}
