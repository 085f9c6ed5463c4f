#pragma once
// One call from the page to a command, as the window shell hands it to the dispatcher, and the
// form every command body answers in.
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "client/errors.hpp"

namespace tvx::client {

// What a call is rejected with: the command's CommandError object, or the shell's own refusal
// text (command not found, bad argument, not built yet) as a JSON string.
using CallFailure = json::OrderedJson;
using CallAnswer = std::expected<json::OrderedJson, CallFailure>;

struct InvokeCall {
  std::string name;
  json::OrderedJson args;  // the arguments object; anything else reads as no arguments
  // Answers the call; the shell lets it be called from any thread and takes only the first.
  std::function<void(CallAnswer)> respond;
};

// What a command body gives back: its reply as JSON, or its failure.
using CommandResult = std::expected<json::OrderedJson, CommandError>;

}  // namespace tvx::client
