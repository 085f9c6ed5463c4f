/*
 * Runs the VPN engine as a child process and replaces or ends it on request. Connect, disconnect
 * and protect each hold `operation_lock` for their whole body, so they follow one another. A
 * connect first ends the old run, then settles rule set and DNS proxy, writes the engine's files,
 * spawns it and detaches two monitors that read its output. The generation in the shared status
 * ties these together: raising it cuts the monitors of an earlier run off from the state. The
 * running engine is kept in `ctx.engine` under `engine_lock`.
 */
#include "service/engine.hpp"

#include <unistd.h>

#include "platform/process.hpp"
#include "service/config_filter.hpp"
#include "service/engine_monitor.hpp"

namespace tvx::service {
namespace {

// The monitors are detached and may outlast the request, so they get shared pointers to the state
// instead of a reference to the context.
MonitorShared monitor_shared(ServiceContext& ctx) {
  return {ctx.status, ctx.tunnel, ctx.upstreams, ctx.setup.engine_log, ctx.tunnel_dns};
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Waits for the engine's exit, at most `limit`; true when it exited.
async::Task<bool> wait_exit(platform::ChildProcess& process, std::chrono::milliseconds limit) {
  // The process is polled before the clock is read, so a limit of zero still notices an engine
  // that has already exited.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!process.try_wait()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await async::sleep_for(std::chrono::milliseconds(10));
  }
  co_return true;
}

// `disconnecting` clears the connection flags in the same lock hold that raises the generation,
// so no line of the old engine can set them again in between.
async::Task<void> stop_engine_run(ServiceContext& ctx, bool disconnecting) {
  {
    auto status = ctx.status->lock();
    // `handle_engine_line` compares its generation under this same lock; from here on, lines of
    // the old engine are still logged but change no state.
    ++status->generation;
    status->state = "disconnected";
    status->error.reset();
    status->message.reset();
    // On a reconnect the flags stay as they were: `start_engine` hands `connected` to `NotStarted`
    // if no new engine comes up.
    if (disconnecting) {
      status->connected = false;
      status->dns_active = false;
    }
  }
  end_tunnel_dns(*ctx.tunnel_dns);  // nothing the old run applied outlives it
  report(*ctx.tunnel->lock(), tunnel_event::RunEnded{});
  std::optional<EngineProcess> engine;
  {
    // Swapping the engine out leaves the slot empty, and the wait below runs without holding
    // `engine_lock`.
    auto guard = co_await ctx.engine_lock->lock();
    engine.swap(ctx.engine);
  }
  if (!engine) co_return;
  engine->exit_event->signal();
  // The engine is first asked to exit and is terminated once `stop_wait` has passed. The blocking
  // `wait` follows only a successful `terminate`, as it could otherwise hang on a live process.
  if (!co_await wait_exit(*engine->process, ctx.setup.stop_wait)) {
    if (engine->process->terminate()) engine->process->wait();
  }
  engine->exit_event.reset();
  for (auto name : kEngineFiles) delete_engine_file(engine->work_dir, name);
}

}  // namespace

// Text is appended as it is, so `filtered` must be empty or end in a line feed, or the first added
// line would run into its last one. The `pull-filter` line drops DNS servers the server pushes,
// leaving the local address.
std::string conn_ovpn_text(std::string_view filtered, bool dns_active) {
  std::string text(filtered);
  if (dns_active) {
    text += "pull-filter ignore \"dhcp-option DNS\"\ndhcp-option DNS 127.0.0.53\n";
  } else {
    text += "block-outside-dns\n";
  }
  return text;
}

// File names are relative and resolve in the engine's work directory. `--suppress-timestamps`
// matters to the monitor, whose adapter rules match from the start of a line.
std::vector<std::string> engine_arguments(std::string_view exit_event_name) {
  return {"--config", "conn.ovpn", "--auth-user-pass", "auth.txt", "--auth-retry", "none", "--service",
          std::string(exit_event_name), "0", "--suppress-timestamps", "--verb", "3", "--disable-dco", "--status",
          "status.txt", "1"};
}

std::vector<std::string> linux_engine_arguments(std::vector<std::string> arguments) {
  // The bound guarantees that both operands exist before three elements are erased. Of the 16
  // arguments, `--service` is at index 6, so 6 to 8 go and 13 remain.
  for (std::size_t i = 0; i + 2 < arguments.size(); ++i) {
    if (arguments[i] == "--service") {
      arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(i),
                      arguments.begin() + static_cast<std::ptrdiff_t>(i + 3));
      break;
    }
  }
  return arguments;
}

std::string linux_conn_ovpn(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    auto end = lf == std::string_view::npos ? text.size() : lf + 1;
    auto line = text.substr(start, end - start);
    // Each line carries its line feed, so the rest is copied byte for byte; the second comparison
    // covers a last line without one.
    if (line != "block-outside-dns\n" && line != "block-outside-dns") out += line;
    start = end;
  }
  return out;
}

// Does not take `operation_lock`, unlike the request handlers.
async::Task<void> stop_engine(ServiceContext& ctx) { co_await stop_engine_run(ctx, false); }

void end_previous_run(ServiceContext& ctx) {
  // Leftover engines are ended before the files they may be using are deleted.
  if (ctx.setup.end_left_engines) ctx.setup.end_left_engines();
  if (auto dir = ctx.setup.work_dir()) {
    for (auto name : kEngineFiles) delete_engine_file(*dir, name);
  }
}

async::Task<void> handle_disconnect(ServiceContext& ctx) {
  auto serial = co_await ctx.operation_lock->lock();
  co_await stop_engine_run(ctx, true);
  if (ctx.setup.release_engine_group) ctx.setup.release_engine_group();
  report(*ctx.tunnel->lock(), tunnel_event::Disconnect{});
  co_await stop_dns_proxy(ctx.dns_proxy_control());
}

namespace {

// Why a connect started no engine: the error word and message of its status.
struct Refusal {
  std::string word;
  std::string message;
};

// Steps from the filtered configuration to the running engine with its monitors.
std::expected<EngineProcess, Refusal> launch_engine(ServiceContext& ctx, const protocol::Connect& request,
                                                    bool proxy_running, const std::string& proxy_address) {
  // The configuration, login and program checks come before anything is written or the generation
  // is raised.
  auto filtered = sanitize_config(request.config);
  if (!filtered) return std::unexpected(Refusal{"bad_config", filtered.error()});
  // auth.txt holds the name on one line and the password on the next: a name "a\nb" would make "b"
  // the password.
  if (has_line_break(request.username) || has_line_break(request.password)) {
    return std::unexpected(Refusal{"bad_config", "bad login"});
  }
  auto program = ctx.setup.find_engine();
  if (!program) return std::unexpected(Refusal{"engine_missing", "VPN engine is not installed"});

  auto work_dir = ctx.setup.make_work_dir();
  if (!work_dir) return std::unexpected(Refusal{"failed", "cannot write config: " + work_dir.error()});
  auto written = write_engine_file(*work_dir, "conn.ovpn", linux_conn_ovpn(conn_ovpn_text(*filtered, proxy_running)));
  if (written) written = write_engine_file(*work_dir, "auth.txt", request.username + "\n" + request.password + "\n");
  if (!written) {
    // What a refused connect wrote goes: never a part of the login, never a file in a full folder.
    for (auto name : {"auth.txt", "conn.ovpn"}) delete_engine_file(*work_dir, name);
    return std::unexpected(Refusal{"failed", "cannot write config: " + written.error()});
  }

  std::uint64_t generation;
  {
    auto status = ctx.status->lock();
    // The second raise of a connect: from 4, `stop_engine_run` makes 5 and this makes 6. It must
    // precede the monitors, which are bound to this number.
    generation = ++status->generation;
    status->state = "connecting";
    status->error.reset();
    status->message.reset();
  }
  // Without the proxy the configuration says "block-outside-dns", which the Linux engine ignores.
  begin_tunnel_dns(*ctx.tunnel_dns, generation, proxy_address);
  report(*ctx.tunnel->lock(), tunnel_event::RunStarted{!proxy_running});
  auto exit_event = std::make_unique<platform::ExitEvent>(
      platform::exit_event_name(static_cast<std::uint32_t>(::getpid()), generation));
  if (ctx.setup.clear_engine_log) ctx.setup.clear_engine_log();

  platform::SpawnOptions spawn{.program = *program,
                               .args = linux_engine_arguments(engine_arguments(exit_event->name())),
                               .work_dir = *work_dir};
  if (ctx.setup.engine_group) {
    // A cgroup directory takes precedence over the group id; without a group, neither is set.
    if (auto group = ctx.setup.engine_group(*program, *work_dir)) {
      if (group->cgroup_dir) spawn.cgroup = group->cgroup_dir;
      else spawn.group_id = group->gid;
    }
  }
  auto child = platform::spawn_process(spawn);
  if (!child) {
    delete_engine_file(*work_dir, "auth.txt");  // the login file outlives no failed start
    return std::unexpected(Refusal{"engine_missing", "cannot start VPN engine: " + child.error()});
  }
  exit_event->attach(*child);

  // Both pipes are taken before `*child` is moved into the `EngineProcess` below.
  asio::co_spawn(ctx.executor, monitor_engine(child->take_stdout(), true, generation, monitor_shared(ctx)),
                 asio::detached);
  asio::co_spawn(ctx.executor, monitor_engine(child->take_stderr(), false, generation, monitor_shared(ctx)),
                 asio::detached);

  EngineProcess engine;
  engine.process = std::make_unique<platform::ChildProcess>(std::move(*child));
  engine.work_dir = *work_dir;
  engine.exit_event = std::move(exit_event);
  return engine;
}

}  // namespace

// `request` is a reference read after several suspensions, so the caller must keep it alive until
// the task ends.
async::Task<protocol::Reply> start_engine(ServiceContext& ctx, const protocol::Connect& request) {
  auto serial = co_await ctx.operation_lock->lock();
  co_await stop_engine_run(ctx, false);

  bool rule_set_in_place;
  {
    auto tunnel = ctx.tunnel->lock();
    report(*tunnel, tunnel_event::Connect{{request.kill_switch, request.block_ads}});
    // Read in the same lock hold as the event: ad blocking asks for the proxy only if the connect
    // left a rule set in place.
    rule_set_in_place = tunnel->rule_set.has_value();
  }

  auto proxy = co_await settle_dns_proxy(ctx.dns_proxy_control(), request.block_ads && rule_set_in_place);
  ctx.status->lock()->dns_active = proxy.has_value();

  auto engine = launch_engine(ctx, request, proxy.has_value(), proxy.value_or(""));
  if (!engine) {
    // What the connect put in place stays; the tunnel only learns that no engine runs.
    {
      // Status is locked before tunnel, the order the monitors use too; the reverse could
      // deadlock.
      auto status = ctx.status->lock();
      report(*ctx.tunnel->lock(), tunnel_event::NotStarted{status->connected});
    }
    co_return set_engine_failed(ctx, engine.error().word, engine.error().message);
  }
  {
    auto guard = co_await ctx.engine_lock->lock();
    ctx.engine = std::move(*engine);  // one still stored (overlapping connects) is dropped: killed
  }
  co_return build_status_reply(ctx);
}

async::Task<protocol::Reply> handle_protect(ServiceContext& ctx, bool kill_switch) {
  auto serial = co_await ctx.operation_lock->lock();
  // Changes the protection alone; the engine and its generation are left as they are.
  report(*ctx.tunnel->lock(), tunnel_event::Protect{kill_switch});
  co_return build_status_reply(ctx);
}

}  // namespace tvx::service
