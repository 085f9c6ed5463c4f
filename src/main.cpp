#include <span>

#include "service/service.hpp"
#include "shell/entry.hpp"

int main(int argc, char** argv) {
  if (tvx::shell::is_service_role(std::span<const char* const>(argv, static_cast<std::size_t>(argc)))) {
    return tvx::service::run_service_role();
  }
  return 0;
}
