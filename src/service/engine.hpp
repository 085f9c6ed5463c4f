#pragma once
// The engine operations behind the pipe's connect, disconnect and protect requests.
#include "base/async.hpp"
#include "service/context.hpp"
#include "service/reply.hpp"
#include "service/request.hpp"

namespace tvx::service {

// Marks the engine stopped (a new generation) and ends a running engine.
async::Task<void> stop_engine(ServiceContext& ctx);

// Tears the tunnel down: connection flags cleared, engine stopped, rule set removed, DNS proxy stopped.
async::Task<void> handle_disconnect(ServiceContext& ctx);

async::Task<ServiceReply> start_engine(ServiceContext& ctx, const Connect& request);

async::Task<ServiceReply> handle_protect(ServiceContext& ctx, bool kill_switch);

}  // namespace tvx::service
