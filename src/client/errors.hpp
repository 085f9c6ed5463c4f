#pragma once
// The error object of a failed command: a sentence for the user and, where the front-end can act
// on it, a short code.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace tvx::client {

struct CommandError {
  std::string message;
  std::optional<std::string> code;

  bool operator==(const CommandError&) const = default;
};

CommandError command_error(std::string_view code, std::string_view message);
CommandError command_error_from(std::string_view code, std::string message);
CommandError message_error(std::string_view message);
// The assistant request's failure: (code, message).
CommandError into_command_error(std::pair<std::string, std::string> failure);

// {"code": code or null, "message": message}, keys sorted.
json::Json command_error_json(const CommandError& e);

}  // namespace tvx::client
