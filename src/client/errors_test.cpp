/*
 * Compares the compact JSON of a CommandError from each of the four factories with its exact text,
 * so key order, null and quote escaping all count.
 */
#include "client/errors.hpp"

#include <gtest/gtest.h>

namespace tvx::client {
namespace {

TEST(CommandError, JsonFormAlwaysHasCodeThenMessage) {
  // The empty code in the second case must stay "", apart from the null that message_error gives.
  const std::pair<CommandError, std::string_view> cases[] = {
      {message_error("Server not found in the list"), R"({"code":null,"message":"Server not found in the list"})"},
      {command_error("", "x"), R"({"code":"","message":"x"})"},
      {command_error_from("offline", "No connection to the server. Check your internet connection."),
       R"({"code":"offline","message":"No connection to the server. Check your internet connection."})"},
      {into_command_error({"assistant_limit", "Limit \"reached\""}),
       R"({"code":"assistant_limit","message":"Limit \"reached\""})"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(json::write_compact(command_error_json(e)), text);
}

}  // namespace
}  // namespace tvx::client
