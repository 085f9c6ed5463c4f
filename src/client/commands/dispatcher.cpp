// Finding a page call's command, reading its arguments and running it where it belongs.
#include "client/commands/dispatcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "client/commands/command_table.hpp"

namespace tvx::client {

namespace {

[[noreturn]] void misuse(std::string_view key, const char* what) {
  std::fprintf(stderr, "tunvexor: command argument \"%.*s\" %s\n", static_cast<int>(key.size()), key.data(), what);
  std::abort();
}

template <class T>
const T& get_as(const CommandArgs::Value& v, std::string_view key) {
  const T* p = std::get_if<T>(&v);
  if (!p) misuse(key, "asked for as another kind than its entry lists");
  return *p;
}

template <class T>
std::optional<T> get_optional(const CommandArgs::Value& v, std::string_view key) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return get_as<T>(v, key);
}

std::string_view expected_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::text:
    case ArgKind::optional_text: return "a string";
    case ArgKind::optional_bool: return "a boolean";
    case ArgKind::u32: return "an integer from 0 to 4294967295";
    case ArgKind::texts: return "an array of strings";
    case ArgKind::any: return "a value";
  }
  return "a value";
}

// One argument's value, or none when the value is refused.
std::optional<CommandArgs::Value> read_value(ArgKind kind, const json::OrderedJson& v) {
  switch (kind) {
    case ArgKind::text:
      if (auto s = json::as_string(v)) return std::move(*s);
      return std::nullopt;
    case ArgKind::optional_text:
      if (v.is_null()) return std::monostate{};
      if (auto s = json::as_string(v)) return std::move(*s);
      return std::nullopt;
    case ArgKind::optional_bool:
      if (v.is_null()) return std::monostate{};
      if (auto b = json::as_bool(v)) return *b;
      return std::nullopt;
    case ArgKind::u32:
      if (auto n = json::as_u32(v)) return *n;
      return std::nullopt;
    case ArgKind::texts: {
      if (!v.is_array()) return std::nullopt;
      std::vector<std::string> out;
      out.reserve(v.size());
      for (const auto& e : v) {
        auto s = json::as_string(e);
        if (!s) return std::nullopt;
        out.push_back(std::move(*s));
      }
      return out;
    }
    case ArgKind::any: return v;
  }
  return std::nullopt;
}

// "\"key\": expected …, found …", naming the refused number itself, or an array's wrong element.
std::string refusal(const ArgRule& arg, const json::OrderedJson& v) {
  std::string found;
  if (v.is_number_integer()) found = v.dump();
  if (v.is_array()) found = "an array holding other values";
  if (found.empty()) return json::wrong_kind(arg.key, expected_name(arg.kind), v);
  return "\"" + std::string(arg.key) + "\": expected " + std::string(expected_name(arg.kind)) + ", found " + found;
}

bool is_optional(ArgKind kind) { return kind == ArgKind::optional_text || kind == ArgKind::optional_bool; }

CallFailure failure_of(const CommandError& e) { return json::OrderedJson(command_error_json(e)); }

CallAnswer answer_of(CommandResult result) {
  if (result) return std::move(*result);
  return std::unexpected(failure_of(result.error()));
}

CallAnswer not_built(const CommandEntry& entry) {
  return std::unexpected(CallFailure("Command " + std::string(entry.name) + " is not built yet"));
}

CommandError internal_error(const char* what) { return message_error("Internal error: " + std::string(what)); }

async::Task<void> run_task(const CommandEntry* entry, AppHandle app, InvokeCall call) {
  auto args = read_args(*entry, call.args);
  if (!args) {
    call.respond(std::unexpected(CallFailure(std::move(args.error()))));
    co_return;
  }
  const TaskBody* body = std::get_if<TaskBody>(&entry->body);
  if (!body) {
    call.respond(not_built(*entry));
    co_return;
  }
  CommandResult result;
  try {
    // The body's arguments are built in a statement of their own, not inside the co_await.
    auto running = (*body)(std::move(app), std::move(*args));
    result = co_await std::move(running);
  } catch (const std::exception& e) {
    result = std::unexpected(internal_error(e.what()));
  }
  call.respond(answer_of(std::move(result)));
}

void run_inline(const CommandEntry& entry, const AppHandle& app, InvokeCall& call) {
  auto args = read_args(entry, call.args);
  if (!args) {
    call.respond(std::unexpected(CallFailure(std::move(args.error()))));
    return;
  }
  const InlineBody* body = std::get_if<InlineBody>(&entry.body);
  if (!body) {
    call.respond(not_built(entry));
    return;
  }
  CommandResult result;
  try {
    result = (*body)(app, *args);
  } catch (const std::exception& e) {
    result = std::unexpected(internal_error(e.what()));
  }
  call.respond(answer_of(std::move(result)));
}

}  // namespace

const CommandArgs::Value& CommandArgs::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  misuse(key, "is not among the command's arguments");
}

const std::string& CommandArgs::text(std::string_view key) const { return get_as<std::string>(find(key), key); }
std::optional<std::string> CommandArgs::optional_text(std::string_view key) const {
  return get_optional<std::string>(find(key), key);
}
std::optional<bool> CommandArgs::optional_bool(std::string_view key) const { return get_optional<bool>(find(key), key); }
std::uint32_t CommandArgs::u32(std::string_view key) const { return get_as<std::uint32_t>(find(key), key); }
const std::vector<std::string>& CommandArgs::texts(std::string_view key) const {
  return get_as<std::vector<std::string>>(find(key), key);
}
const json::OrderedJson& CommandArgs::any(std::string_view key) const {
  return get_as<json::OrderedJson>(find(key), key);
}

const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name) {
  for (const auto& entry : table) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

std::expected<CommandArgs, std::string> read_args(const CommandEntry& entry, const json::OrderedJson& args) {
  CommandArgs out;
  for (const auto& arg : entry.args) {
    const json::OrderedJson* v = json::member(args, arg.key);
    const std::string prefix = "Command " + std::string(entry.name) + ": ";
    if (!v) {
      if (is_optional(arg.kind)) {
        out.add(arg.key, std::monostate{});
        continue;
      }
      return std::unexpected(prefix + "missing argument \"" + std::string(arg.key) + "\"");
    }
    auto value = read_value(arg.kind, *v);
    if (!value) return std::unexpected(prefix + refusal(arg, *v));
    out.add(arg.key, std::move(*value));
  }
  return out;
}

bool dispatch_call(std::span<const CommandEntry> table, const AppHandle& app, const asio::any_io_executor& runtime,
                   InvokeCall call) {
  const CommandEntry* entry = find_command(table, call.name);
  if (!entry) return false;
  if (entry->runs == Runs::inline_on_main) {
    run_inline(*entry, app, call);
    return true;
  }
  // The table outlives every task (static, or the caller's for tests), so the entry is shared.
  asio::co_spawn(runtime, run_task(entry, app, std::move(call)), asio::detached);
  return true;
}

bool invoke_handler(const AppHandle& app, const asio::any_io_executor& runtime, InvokeCall call) {
  return dispatch_call(command_table(), app, runtime, std::move(call));
}

}  // namespace tvx::client
