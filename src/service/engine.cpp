#include "service/engine.hpp"

namespace tvx::service {

async::Task<void> stop_engine(ServiceContext& ctx) {
  auto status = ctx.status->lock();
  ++status->generation;
  status->state = "disconnected";
  status->error.reset();
  status->message.reset();
  co_return;
}

async::Task<void> handle_disconnect(ServiceContext& ctx) {
  {
    auto status = ctx.status->lock();
    status->connected = false;
    status->dns_active = false;
  }
  co_await stop_engine(ctx);
  *ctx.ads_counter.lock() = nullptr;
}

// This build has no engine yet: a connect is refused as with a missing engine.
async::Task<ServiceReply> start_engine(ServiceContext& ctx, const Connect&) {
  co_await stop_engine(ctx);
  co_return set_engine_failed(ctx, "engine_missing", "the VPN engine is not part of this build");
}

// No rule set can be in place without an engine: nothing to change.
async::Task<ServiceReply> handle_protect(ServiceContext& ctx, bool) { co_return build_status_reply(ctx); }

}  // namespace tvx::service
