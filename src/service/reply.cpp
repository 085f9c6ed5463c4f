/*
 * Builds service replies and writes them as one line of JSON. The status reply is a snapshot of
 * the shared context, and a failed engine start is first stored there, then answered through that
 * same snapshot.
 */
#include "service/reply.hpp"

#include "base/json.hpp"

namespace tvx::service {

ServiceReply bad_request_reply() {
  ServiceReply r;
  r.ok = false;
  r.error = "bad_request";
  return r;
}

std::string encode_reply(const ServiceReply& r) {
  json::OrderedJson o;
  o["ok"] = r.ok;
  o["state"] = r.state;
  o["error"] = r.error ? json::OrderedJson(*r.error) : json::OrderedJson(nullptr);
  o["message"] = r.message ? json::OrderedJson(*r.message) : json::OrderedJson(nullptr);
  // Both counters or neither: with one alone the two keys are left out, not written as null.
  if (r.rx && r.tx) {
    o["rx"] = *r.rx;
    o["tx"] = *r.tx;
  }
  o["blocked"] = r.blocked;
  o["kill_switch"] = r.kill_switch;
  o["ipv6_guard"] = r.ipv6_guard;
  o["block_ads"] = r.block_ads;
  o["ads_blocked"] = r.ads_blocked;
  return json::write_compact(o) + "\n";
}

ServiceReply build_status_reply(ServiceContext& ctx) {
  auto status = ctx.status->lock();
  ServiceReply r;
  r.state = status->state.empty() ? "disconnected" : status->state;
  r.error = status->error;
  r.message = status->message;
  r.block_ads = status->dns_active && status->state == "connected";
  {
    auto counter = ctx.ads_counter.lock();
    r.ads_blocked = *counter ? (*counter)->load() : 0;
  }
  return r;
}

ServiceReply set_engine_failed(ServiceContext& ctx, std::string_view error, std::string_view message) {
  {
    // Locked in an inner scope, so the lock is given up before build_status_reply takes it again.
    auto status = ctx.status->lock();
    status->state = "failed";
    status->error = std::string(error);
    status->message = std::string(message);
  }
  return build_status_reply(ctx);
}

}  // namespace tvx::service
