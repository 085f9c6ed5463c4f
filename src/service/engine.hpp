#pragma once
// The engine operations behind the pipe's connect, disconnect and protect requests.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "protocol/request.hpp"
#include "service/context.hpp"
#include "service/status_reply.hpp"

namespace tvx::service {

// conn.ovpn as the engine protocol gives it: the filtered text, then the DNS lines (the local
// proxy when it runs, else "block-outside-dns").
std::string conn_ovpn_text(std::string_view filtered, bool dns_active);
// The 16 arguments of the engine, exit event included.
std::vector<std::string> engine_arguments(std::string_view exit_event_name);
// The Linux engine refuses the Windows-only options ("--service EVENT 0", "block-outside-dns"):
// they are left out when it is started here.
std::vector<std::string> linux_engine_arguments(std::vector<std::string> arguments);
std::string linux_conn_ovpn(std::string_view text);

// Marks the engine stopped (a new generation) and ends a running engine: exit event, then
// termination after the stop wait; its three files are deleted.
async::Task<void> stop_engine(ServiceContext& ctx);

// Tears the tunnel down: connection flags cleared, engine stopped, rule set removed, DNS proxy stopped.
async::Task<void> handle_disconnect(ServiceContext& ctx);

// At start, once the service holds its pipe: an engine never outlives its service, so the
// engines a service that is gone left running are ended, and the engine files of a previous
// run are deleted.
void end_previous_run(ServiceContext& ctx);

async::Task<protocol::Reply> start_engine(ServiceContext& ctx, const protocol::Connect& request);

async::Task<protocol::Reply> handle_protect(ServiceContext& ctx, bool kill_switch);

}  // namespace tvx::service
