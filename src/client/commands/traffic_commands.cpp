#include "client/commands/traffic_commands.hpp"

#include <exception>
#include <optional>

#include "client/privacy.hpp"
#include "client/service_client.hpp"
#include "client/state.hpp"

namespace tvx::client::commands {
namespace {

const PrivacyServices& services_of(const AppHandle& app) {
  return app.privacy ? *app.privacy : builtin_privacy_services();
}

}  // namespace

async::Task<CommandResult> traffic(AppHandle app, CommandArgs) {
  std::optional<TrafficCounters> counters;
  try {
    const ServicePipe* pipe = &app.vpn.pipe;
    counters = co_await async::run_blocking(*app.blocking, [pipe] { return query_traffic(*pipe); });
  } catch (const std::exception&) {
    // The blocking task gave no result: no figures, like a service that does not answer.
  }
  if (!counters) co_return json::OrderedJson(nullptr);
  json::OrderedJson reply = json::OrderedJson::object();
  reply["rx"] = counters->rx;
  reply["tx"] = counters->tx;
  co_return reply;
}

async::Task<CommandResult> public_ip(AppHandle app, CommandArgs) {
  AppState& state = registered_state(app);
  const PrivacyServices* services = &services_of(app);
  auto found = co_await async::run_blocking(*app.blocking, [&state, services] {
    return lookup_public_ip(*state.http, *services);
  });
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return public_ip_json(*found);
}

async::Task<CommandResult> privacy_check(AppHandle app, CommandArgs) {
  AppState& state = registered_state(app);
  auto checking = client::privacy_check(state, *app.blocking, live_protection_query(app.vpn.pipe), services_of(app));
  auto report = co_await std::move(checking);
  if (!report) co_return std::unexpected(std::move(report.error()));
  co_return privacy_report_json(*report);
}

}  // namespace tvx::client::commands
