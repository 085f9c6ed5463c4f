#pragma once
// The assistant's two commands: a question with the page's view of the application, and the
// account's remaining allowance. The backend's answers pass to the page unchanged.
#include <expected>
#include <string>

#include "base/async.hpp"
#include "base/json.hpp"
#include "client/account.hpp"
#include "client/errors.hpp"

namespace tvx::client {

struct AccountAddress {
  std::string base;    // the backend's base address
  std::string number;  // the account number
};

// The stored number, or the number of the account the account flow creates; "offline" when
// there is still none.
async::Task<std::expected<AccountAddress, CommandError>> ensure_account_number(const AccountFlow& flow);

// POST /v1/assistant with {"messages", "state"} as the page sent them (150 s limit).
async::Task<std::expected<json::OrderedJson, CommandError>> assistant_ask(const AccountFlow& flow, json::Json messages,
                                                                          json::Json state);

// GET /v1/assistant under the client's limit.
async::Task<std::expected<json::OrderedJson, CommandError>> assistant_quota(const AccountFlow& flow);

}  // namespace tvx::client
