// get_protection and set_protection.
#include "client/commands/protection_commands.hpp"

#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include "client/commands/status_core.hpp"
#include "client/protection.hpp"
#include "client/state.hpp"

namespace tvx::client {
namespace {

// The mutex is made on the first call, with that caller's executor; later calls get the same
// object whatever executor they pass. The check and the creation share one hold of the outer lock,
// so two first callers cannot each make their own.
std::shared_ptr<async::AsyncMutex> protection_lock(AppState& state, const asio::any_io_executor& executor) {
  auto lock = state.protection_lock.lock();
  if (!*lock) *lock = std::make_shared<async::AsyncMutex>(executor);
  return *lock;
}

async::Task<CommandResult> protection_reply(const AppHandle& app) {
  auto state = co_await read_protection(registered_state(app), lane(app.service), live_protection_query(app.vpn.pipe));
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return protection_state_json(*state);
}

}  // namespace

async::Task<CommandResult> get_protection_command(AppHandle app, CommandArgs) { co_return co_await protection_reply(app); }

async::Task<CommandResult> set_protection_command(AppHandle app, CommandArgs args) {
  AppState& state = registered_state(app);
  // Both choices are read before anything is locked or saved, so a value of the wrong type ends
  // the call with nothing changed. A missing or null choice gives nullopt and leaves its setting
  // alone.
  const std::optional<bool> kill_switch = args.optional_bool("killSwitch");
  const std::optional<bool> block_ads = args.optional_bool("blockAds");

  const auto executor = co_await asio::this_coro::executor;
  const std::shared_ptr<async::AsyncMutex> mutex = protection_lock(state, executor);
  {
    // Two calls could otherwise save in one order and reach the service in the other.
    async::AsyncMutex::Guard held = co_await mutex->lock();
    {
      // The config lock ends with this inner scope, before the co_await below; only the async
      // mutex is held across the suspension.
      auto c = state.config.lock();
      if (kill_switch) c->kill_switch = *kill_switch;
      if (block_ads) c->block_ads = *block_ads;
      (void)save_config(*c, state.settings_files);  // a failed save keeps the change in memory
    }
    if (kill_switch) {
      const bool value = *kill_switch;
      // The pointer stays valid during the blocking call because `app` is a by-value parameter,
      // kept in the coroutine frame.
      const ServicePipe* pipe = &app.vpn.pipe;
      std::optional<std::string> internal;
      try {
        co_await async::run_blocking(lane(app.service), [value, pipe] { send_protect(value, *pipe); });
      } catch (const std::exception& e) {
        internal = e.what();
      }
      // An exception from the send skips the refresh, but the choice saved above stays saved.
      if (internal) co_return std::unexpected(message_error("Internal error: " + *internal));
    }
  }
  (void)co_await refresh_status(app);
  co_return co_await protection_reply(app);
}

}  // namespace tvx::client
