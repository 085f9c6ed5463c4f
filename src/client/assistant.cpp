/*
 * Carries the page's assistant question or quota request to the backend for the current account.
 * Both commands go through ask, which first settles the address and number, then runs the HTTP
 * call on the flow's pool. A question brings a body, a quota request brings none.
 */
#include "client/assistant.hpp"

#include <optional>
#include <utility>

namespace tvx::client {
namespace {

async::Task<std::expected<json::OrderedJson, CommandError>> ask(const AccountFlow& flow, std::optional<json::Json> body) {
  auto account = co_await ensure_account_number(flow);
  if (!account) co_return std::unexpected(std::move(account.error()));
  const http::Client& client = *flow.state.http;
  // The captured references hold because this coroutine's frame keeps the values while it waits.
  auto answer = co_await async::run_blocking(flow.pool, [&client, &account, &body] {
    return assistant_request(client, account->base, account->number, body);
  });
  if (!answer) co_return std::unexpected(into_command_error({std::move(answer.error().code), std::move(answer.error().message)}));
  co_return std::move(*answer);
}

}  // namespace

async::Task<std::expected<AccountAddress, CommandError>> ensure_account_number(const AccountFlow& flow) {
  AccountAddress address;
  std::optional<std::string> number;
  {
    // The lock ends with this block, before the co_await below; held across the sync, it would
    // keep others from the configuration for as long as the network takes.
    auto c = flow.state.config.lock();
    address.base = base_url(c->api_base);
    number = c->account_number;
  }
  if (!number) number = (co_await run_account_sync(flow)).number;
  if (!number) co_return std::unexpected(command_error("offline", kOfflineText));
  address.number = std::move(*number);
  co_return address;
}

async::Task<std::expected<json::OrderedJson, CommandError>> assistant_ask(const AccountFlow& flow, json::Json messages,
                                                                          json::Json state) {
  json::Json body = json::Json::object();
  body["messages"] = std::move(messages);
  body["state"] = std::move(state);
  co_return co_await ask(flow, std::move(body));
}

async::Task<std::expected<json::OrderedJson, CommandError>> assistant_quota(const AccountFlow& flow) {
  co_return co_await ask(flow, std::nullopt);
}

}  // namespace tvx::client
