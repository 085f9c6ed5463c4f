#pragma once
// The commands the page can call: their names, their arguments in reading order, where they run
// and their bodies. The table itself lives in command_table.cpp, the one place that names them.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/async.hpp"
#include "client/app_shell.hpp"
#include "client/commands/call.hpp"

namespace tvx::client {

enum class ArgKind : std::uint8_t {
  text,           // a JSON string
  optional_text,  // a string; missing or null: no value
  optional_bool,  // true or false; missing or null: no value
  u32,            // a JSON integer from 0 to 4294967295
  texts,          // an array of strings
  any,            // any value, null included; only a missing key is refused
};

struct ArgRule {
  std::string_view key;
  ArgKind kind;
};

// The arguments of one call as read by their rules. Bodies ask by key and kind; asking for a
// key or kind the command's entry does not list is a programming error that ends the process.
class CommandArgs {
 public:
  using Value = std::variant<std::monostate, std::string, bool, std::uint32_t, std::vector<std::string>,
                             json::OrderedJson>;

  void add(std::string_view key, Value value) { values_.emplace_back(key, std::move(value)); }

  const std::string& text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::optional<bool> optional_bool(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  const json::OrderedJson& any(std::string_view key) const;

 private:
  const Value& find(std::string_view key) const;
  std::vector<std::pair<std::string_view, Value>> values_;
};

// Task bodies take their arguments by value: they outlive the dispatcher's call.
using TaskBody = async::Task<CommandResult> (*)(AppHandle app, CommandArgs args);
// Inline bodies run on the main thread inside the dispatcher's call and never wait.
using InlineBody = CommandResult (*)(const AppHandle& app, const CommandArgs& args);

enum class Runs : std::uint8_t { task, inline_on_main };

struct CommandEntry {
  std::string_view name;
  std::vector<ArgRule> args;  // in reading order
  Runs runs = Runs::task;
  // The body for its kind of run; none: the command is not built yet and refuses every call.
  std::variant<std::monostate, TaskBody, InlineBody> body;
};

// A command that runs as a task of its own on the runtime.
CommandEntry task(std::string_view name, std::vector<ArgRule> args, TaskBody body);
// A command that runs inline on the main thread.
CommandEntry on_main(std::string_view name, std::vector<ArgRule> args, InlineBody body);

// The application's commands.
std::span<const CommandEntry> command_table();

// The entry whose name equals `name` byte for byte; none otherwise.
const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name);

// Reads the entry's arguments from a call's arguments (anything but an object has no keys), in
// the entry's order; fails at the first missing or ill-typed one with a text naming the command
// and the key.
std::expected<CommandArgs, std::string> read_args(const CommandEntry& entry, const json::OrderedJson& args);

// invoke_handler over a given table.
bool dispatch_call(std::span<const CommandEntry> table, const AppHandle& app, const asio::any_io_executor& runtime,
                   InvokeCall call);

}  // namespace tvx::client
