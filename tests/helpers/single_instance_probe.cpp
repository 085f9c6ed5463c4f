// A small program around the single-instance module for its tests: it claims the rendezvous of
// the application id given in TVX_PROBE_APP_ID with its own arguments and working directory.
// First instance: prints "first", then one line per second start ("cwd=…" and "arg=…" lines
// followed by "end"). Second start: prints "handed" and ends with 0. Alone: "alone: " and the
// note, exit code 3.
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "shell/single_instance.hpp"

int main(int argc, char** argv) {
  const char* app_id = std::getenv("TVX_PROBE_APP_ID");
  if (!app_id) return 2;
  tvx::shell::InstanceRequest mine{{argv, argv + argc}, std::filesystem::current_path().string()};
  tvx::shell::InstanceClaim claim = tvx::shell::claim_instance(app_id, mine);
  switch (claim.role) {
    case tvx::shell::InstanceClaim::Role::handed_over:
      std::puts("handed");
      return 0;
    case tvx::shell::InstanceClaim::Role::alone:
      std::printf("alone: %s\n", claim.note.c_str());
      return 3;
    case tvx::shell::InstanceClaim::Role::first:
      break;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::puts("first");
  claim.listener->serve([](tvx::shell::InstanceRequest request) {
    std::printf("cwd=%s\n", request.cwd.c_str());
    for (const auto& arg : request.args) std::printf("arg=%s\n", arg.c_str());
    std::puts("end");
  });
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
}
