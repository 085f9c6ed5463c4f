#include "service/service.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include "base/async.hpp"
#include "platform/engine_cgroup.hpp"
#include "platform/process.hpp"
#include "service/context.hpp"
#include "service/engine_paths.hpp"
#include "service/log.hpp"
#include "service/pipe_server.hpp"
#include "service/updater.hpp"

namespace tvx::service {
namespace {

using platform::ServiceStatus;

// The runtime's workers. Status and ping are answered on the pipe's own accept threads and the
// DNS proxy's loops have threads of their own; what is left for the runtime (connect, disconnect,
// the engine's output, timers) is light and mostly waits. Two, so that one slow step (the rule
// set's kernel work, a file written) never holds the rest.
constexpr std::size_t kServiceWorkers = 2;

ServiceStatus status_report(std::uint32_t state) {
  ServiceStatus s;
  s.service_type = platform::SERVICE_WIN32_OWN_PROCESS;
  s.current_state = state;
  s.controls_accepted =
      state == platform::SERVICE_RUNNING ? platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN : 0;
  s.wait_hint = 10000;
  return s;
}

// The kernel's default of 1024 descriptors would let one local user's idle connections stop the
// service; take what the hard limit allows.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The firewall permits "our executable" by its group: join it before any socket is opened. What
// the service starts, the engine aside, starts where the service came from: a group is inherited
// by every descendant, and the installer, the reopened application and whatever they start must
// not pass the kill switch.
void join_own_group() {
  auto exe = own_executable();
  if (!exe) return;
  const auto root = platform::default_app_group_root();
  auto group = platform::app_group_for(*exe, root);
  if (!group) {
    service_log("firewall: " + group.error());
    return;
  }
  platform::OutsideGroup outside;
  // Unknown, the root of the hierarchy: never the group the service joins.
  if (group->cgroup_dir) outside.cgroup = platform::own_cgroup(root).value_or(*root.cgroup2_mount);
  else outside.gid = ::getgid();
  if (auto placed = platform::place_process(*group, 0); !placed) {
    service_log("firewall: " + placed.error());
    return;
  }
  platform::set_outside_group(std::move(outside));
}

}  // namespace

std::u16string service_name_wide() { return u"TunvexorService"; }

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t, void*, void* context) {
  switch (control) {
    case platform::SERVICE_CONTROL_STOP:
    case platform::SERVICE_CONTROL_SHUTDOWN:
      static_cast<async::Event*>(context)->set();
      return platform::NO_ERROR;
    case platform::SERVICE_CONTROL_INTERROGATE:
      return platform::NO_ERROR;
    default:
      return platform::ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void service_main(platform::ServiceControl& control, std::vector<std::u16string> args, const ServiceOptions& options) {
  const std::vector<std::u16string> start_args = std::move(args);  // kept, never read
  auto stop_signal = std::make_shared<async::Event>();

  std::u16string name = service_name_wide();
  name.push_back(u'\0');
  auto registered = control.register_handler(name, [stop_signal](std::uint32_t c, std::uint32_t e, void* d) {
    return service_control_handler(c, e, d, stop_signal.get());
  });
  if (!registered) {
    service_log("service failed: " + registered.error());
    return;
  }
  if (auto sent = control.set_status(status_report(platform::SERVICE_RUNNING)); !sent) {
    service_log("service failed: " + sent.error());
    return;
  }
  service_log("service started");

  if (options.read_relaunch) options.read_relaunch();

  std::unique_ptr<async::Runtime> runtime;
  try {
    runtime = std::make_unique<async::Runtime>(kServiceWorkers);
  } catch (const std::exception& ex) {
    service_log(std::string("service failed: ") + ex.what());
    return;
  }

  // A named setup, not a designated temporary: g++ 12 at -O3 takes the temporary's strings for
  // uninitialized.
  EngineSetup setup;
  setup.system_dns = options.system_dns;
  auto ctx = std::make_shared<ServiceContext>(runtime->executor(), std::move(setup));
  // A run that ended without cleaning up (killed, crashed) may have left the resolver pointing
  // into a tunnel that is gone.
  recover_tunnel_dns(*ctx->tunnel_dns);
  try {
    runtime->block_on(run_pipe_server(stop_signal, ctx, {.path = options.pipe_path}));
  } catch (const std::exception& ex) {
    service_log(std::string("pipe server stopped: ") + ex.what());
  }
  service_log("service stopped");

  if (auto sent = control.set_status(status_report(platform::SERVICE_STOPPED)); !sent) {
    service_log("service failed: " + sent.error());
  }
  ctx.reset();
  runtime->shutdown();
}

int run_service_role() {
  raise_descriptor_limit();
  join_own_group();
  std::vector<platform::ServiceTableEntry> table;
  std::u16string name = service_name_wide();
  name.push_back(u'\0');
  table.push_back({name, [](platform::ServiceControl& control, std::vector<std::u16string> args) {
                     service_main(control, std::move(args),
                                  {.read_relaunch = [] { read_relaunch(); },
                                   .system_dns = platform::DnsPlace{.resolved_record = "/run/tunvexor/resolved-link"}});
                   }});
  (void)platform::start_service_dispatcher(table);  // whatever it reports, the role ends with 0
  return 0;
}

}  // namespace tvx::service
