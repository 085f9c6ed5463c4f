// The entry of the application role's shared object (see roles/app_module.hpp); the only symbol
// it exports.
#include <cstddef>
#include <span>

#include "shell/application.hpp"

extern "C" [[noreturn]] __attribute__((visibility("default"))) void tunvexor_run_application(int argc,
                                                                                             const char* const* argv) {
  tvx::shell::run_application(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
}
