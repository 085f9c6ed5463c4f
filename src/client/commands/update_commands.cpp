/*
 * Turns update requests into command replies. The blocking request to the service runs on the lane
 * for outside work, so the coroutine does not hold its thread, and its three outcomes (an
 * exception, a refusal, a version) are told apart afterwards. The update check and the launch
 * flags pass on what the client functions return.
 */
#include "client/commands/update_commands.hpp"

#include <exception>
#include <optional>

#include "client/service_client.hpp"
#include "client/updates.hpp"

namespace tvx::client::commands {

async::Task<CommandResult> update_install(AppHandle app, CommandArgs) {
  // Stays empty only when the blocking task threw. The inner value tells an installer started from
  // a refusal.
  std::optional<std::expected<std::string, std::string>> outcome;
  std::string failure;
  try {
    const ServicePipe* pipe = &app.vpn.pipe;
    outcome = co_await async::run_blocking(lane(app.outside), [pipe] { return request_update(*pipe); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!outcome) co_return std::unexpected(message_error("Internal error: " + failure));
  if (!*outcome) {
    std::string& text = outcome->error();
    // Chosen before the text is moved into the error below.
    const char* code = text == "no_update" ? "no_update" : "update_failed";
    co_return std::unexpected(command_error_from(code, std::move(text)));
  }
  co_return json::OrderedJson(std::move(**outcome));
}

async::Task<CommandResult> update_check(AppHandle app, CommandArgs) {
  // Built on the first call and shared by later ones.
  static const ManifestSource source = builtin_manifest_source();
  json::Json reply = co_await client::update_check(registered_state(app), lane(app.outside), source);
  co_return json::OrderedJson(reply);
}

async::Task<CommandResult> launch_flags(AppHandle app, CommandArgs) { co_return json::OrderedJson(client::launch_flags(app.args)); }

}  // namespace tvx::client::commands
