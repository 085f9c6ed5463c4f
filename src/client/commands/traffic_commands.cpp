#include "client/commands/traffic_commands.hpp"

#include <exception>
#include <optional>

#include "client/polls.hpp"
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
    // A poll that finds the previous one still waiting joins it. The query refers to the
    // handle this frame holds, which outlives the await.
    PollFlights& polls = *registered_state(app).polls;
    const ServicePipe* pipe = &app.vpn.pipe;
    asio::thread_pool* service = &lane(app.service);
    const auto query = [pipe, service] {
      return async::run_blocking(*service, [pipe] { return query_traffic(*pipe); });
    };
    auto joined = polls.traffic.run(query);
    counters = co_await std::move(joined);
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
  auto looking = find_public_ip(lane(app.outside), state.http, services_of(app));
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return public_ip_json(*found);
}

async::Task<CommandResult> privacy_check(AppHandle app, CommandArgs) {
  AppState& state = registered_state(app);
  auto checking = client::privacy_check(state, lane(app.outside), lane(app.service), live_protection_query(app.vpn.pipe),
                                        services_of(app));
  auto report = co_await std::move(checking);
  if (!report) co_return std::unexpected(std::move(report.error()));
  co_return privacy_report_json(*report);
}

}  // namespace tvx::client::commands
