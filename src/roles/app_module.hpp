#pragma once
// The application role lives in a private shared object beside the executable, so that the
// service role never maps the window shell's libraries (GTK, WebKitGTK and theirs).
#include <span>

namespace tvx::roles {

// The module's file name, in the executable's own folder.
inline constexpr const char* kAppModuleName = "tunvexor-app.so";
// The function it exports: the application role, which never returns.
inline constexpr const char* kAppModuleEntry = "tunvexor_run_application";
using AppModuleEntry = void (*)(int argc, const char* const* argv);

// Loads the module from the executable's folder and hands it the process; ends the process with
// 101 when it cannot be loaded.
[[noreturn]] void run_application_module(std::span<const char* const> args);

}  // namespace tvx::roles
