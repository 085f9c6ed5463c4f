#pragma once
#include <cstdint>

#include "base/async.hpp"
#include "service/context.hpp"
#include "service/reply.hpp"

namespace tvx::service {

// Finishes an update hand-over left by the previous run; never fails.
void read_relaunch();

// The pipe's update request: "ok" true with the version being installed, or "ok" false with
// "no_update" or "update_failed".
async::Task<ServiceReply> install_update(ServiceContext& ctx, std::uint32_t session, bool reconnect);

}  // namespace tvx::service
