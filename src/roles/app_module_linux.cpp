// Loads the application role from its module beside the executable and hands it the process.
#include "roles/app_module.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tvx::roles {

void run_application_module(std::span<const char* const> args) {
  // Only the folder of the running executable: never a search path, so nothing the caller's
  // environment names is loaded in its place.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string path = (exe.parent_path() / kAppModuleName).string();
  void* module = ec ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto entry = module ? reinterpret_cast<AppModuleEntry>(::dlsym(module, kAppModuleEntry)) : nullptr;
  if (!entry) {
    const char* why = ec ? "the executable's path is unknown" : ::dlerror();
    std::fprintf(stderr, "tunvexor: the application module %s cannot be loaded: %s\n", path.c_str(),
                 why ? why : "no entry");
    std::exit(101);
  }
  entry(static_cast<int>(args.size()), args.data());
  std::abort();  // the entry ends the process itself
}

}  // namespace tvx::roles
