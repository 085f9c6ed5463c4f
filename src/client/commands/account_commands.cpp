/*
 * Turns the page's account calls into backend requests and answers with the account view as JSON
 * or a coded CommandError. Linking stores the account it fetched and shows that, while syncing and
 * device removal take their view from run_account_sync. Direct requests run on the outside lane,
 * and the assistant calls are handed to the client functions of the same names.
 */
#include "client/commands/account_commands.hpp"

#include <utility>

#include "client/assistant.hpp"

namespace tvx::client {
namespace {

constexpr std::size_t kAccountDigits = 16;

// Drops everything else, so "1234 5678-9012 3456" still yields sixteen digits.
std::string ascii_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

// Keeps the stored base and number in one lock hold.
struct StoredAccount {
  std::string base;
  std::optional<std::string> number;
};
// Returns copies, so the lock is released before a caller starts waiting on HTTP.
StoredAccount stored_account(AppState& state) {
  auto c = state.config.lock();
  return {base_url(c->api_base), c->account_number};
}

CommandResult view_reply(const AccountView& view) { return account_view_json(view); }

}  // namespace

namespace commands {

async::Task<CommandResult> link_account(AppHandle app, CommandArgs args) {
  const std::string digits = ascii_digits(args.text("number"));
  // Runs before the state is touched, so a number that is too short or too long changes nothing.
  if (digits.size() != kAccountDigits) {
    co_return std::unexpected(command_error("bad_number", "An account number has 16 digits"));
  }
  AppState& state = registered_state(app);
  const std::string base = stored_account(state).base;
  const std::string device_id = ensure_device_id(state);
  auto fetched = co_await async::run_blocking(lane(app.outside), [&state, &base, &device_id, &digits] {
    return fetch_account(*state.http, base, device_id, digits);
  });
  if (!fetched) {
    const ApiError& e = fetched.error();
    const char* code = e.kind == ApiError::Kind::NotFound  ? "not_found"
                       : e.kind == ApiError::Kind::Offline ? "offline"
                                                           : "failed";
    co_return std::unexpected(command_error_from(code, api_error_message(e)));
  }
  // Stored whole, the backend's own number included; a sync that started earlier will not
  // overwrite it (it stores only while the number it fetched with is still the stored one).
  co_return view_reply(store_account(state, *fetched));
}

async::Task<CommandResult> sync_account(AppHandle app, CommandArgs) {
  const AccountFlow flow = account_flow(app);
  const AccountView view = co_await run_account_sync(flow);
  co_return view_reply(view);
}

async::Task<CommandResult> remove_device(AppHandle app, CommandArgs args) {
  // Refers into args, which this coroutine holds by value, so it stays valid across the waits
  // below.
  const std::string& device_id = args.text("deviceId");
  AppState& state = registered_state(app);
  const StoredAccount account = stored_account(state);
  if (!account.number) co_return std::unexpected(command_error("failed", "No account yet"));
  // The request carries two ids: this installation's own, and the one to remove.
  const std::string own_id = ensure_device_id(state);
  auto removed = co_await async::run_blocking(lane(app.outside), [&state, &account, &own_id, &device_id] {
    return post_remove_device(*state.http, account.base, own_id, *account.number, device_id);
  });
  if (!removed) {
    const ApiError& e = removed.error();
    // Unlike link_account, a NotFound answer becomes "failed" here; only Offline has its own code.
    co_return std::unexpected(
        command_error_from(e.kind == ApiError::Kind::Offline ? "offline" : "failed", api_error_message(e)));
  }
  // Syncs after the removal so that the reply reflects it. By now the removal stands, and a
  // backend that drops out shows in the view, not as a failed call.
  const AccountFlow flow = account_flow(app);
  const AccountView view = co_await run_account_sync(flow);
  co_return view_reply(view);
}

async::Task<CommandResult> assistant_ask(AppHandle app, CommandArgs args) {
  const AccountFlow flow = account_flow(app);
  // Copies and converts the values, since any() gives a const reference and the client function
  // takes json::Json by value.
  json::Json sorted_messages(args.any("messages"));
  json::Json sorted_state(args.any("state"));
  // The call stays outside the co_await: g++ 12 destroys its by-value arguments twice there.
  auto asking = client::assistant_ask(flow, std::move(sorted_messages), std::move(sorted_state));
  co_return co_await std::move(asking);
}

async::Task<CommandResult> assistant_quota(AppHandle app, CommandArgs) {
  const AccountFlow flow = account_flow(app);
  // One expression is enough here because flow is passed by reference, with no by-value arguments
  // to destroy.
  co_return co_await client::assistant_quota(flow);
}

}  // namespace commands
}  // namespace tvx::client
