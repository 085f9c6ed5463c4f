/*
 * Builds the error value of a failed command and its JSON form.
 */
#include "client/errors.hpp"

namespace tvx::client {

CommandError command_error(std::string_view code, std::string_view message) {
  // CommandError holds the message first, the reverse of the parameters here; swapped arguments
  // would still compile.
  return {std::string(message), std::string(code)};
}

CommandError command_error_from(std::string_view code, std::string message) {
  return {std::move(message), std::string(code)};
}

CommandError message_error(std::string_view message) { return {std::string(message), std::nullopt}; }

CommandError into_command_error(std::pair<std::string, std::string> failure) {
  return command_error_from(failure.first, std::move(failure.second));
}

json::Json command_error_json(const CommandError& e) {
  json::Json o = json::Json::object();
  o["message"] = e.message;
  // Only an absent code becomes null; an empty one stays "".
  o["code"] = e.code ? json::Json(*e.code) : json::Json(nullptr);
  return o;
}

}  // namespace tvx::client
