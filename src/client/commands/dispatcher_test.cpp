#include "client/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "client/commands/command_table.hpp"
#include "client/fake_shell_testing.hpp"

namespace tvx::client {
namespace {

using namespace std::chrono_literals;
using Json = json::OrderedJson;

Json parse(std::string_view text) {
  auto v = json::read_strict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

// A call whose answer the test can wait for; it counts how often it was answered.
struct PendingCall {
  std::promise<CallAnswer> promise;
  std::future<CallAnswer> future = promise.get_future();
  std::shared_ptr<std::atomic<int>> answers = std::make_shared<std::atomic<int>>(0);

  InvokeCall call(std::string name, Json args = Json::object()) {
    return {std::move(name), std::move(args), [this, answers = answers](CallAnswer a) {
              if (answers->fetch_add(1) == 0) promise.set_value(std::move(a));
            }};
  }
  CallAnswer wait() {
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }
  bool answered() const { return answers->load() > 0; }
};

std::string show(const CallAnswer& a) {
  return (a ? "ok " : "fail ") + json::write_compact(a ? *a : a.error());
}

class Dispatcher : public ::testing::Test {
 protected:
  ~Dispatcher() override { runtime_.shutdown(); }
  bool invoke(InvokeCall call) { return invoke_handler(app_, runtime_.executor(), std::move(call)); }
  bool invoke(std::span<const CommandEntry> table, InvokeCall call) {
    return dispatch_call(table, app_, runtime_.executor(), std::move(call));
  }

  testing::RecordingShell shell_;
  AppHandle app_{.shell = &shell_};
  async::Runtime runtime_{2};
};

// ---- argument readers

struct ReadCase {
  ArgKind kind;
  const char* args;  // the call's arguments object; the key is "k"
  const char* read;  // what the body sees, as JSON; nullptr: refused
};

Json seen(const CommandArgs& a, ArgKind kind) {
  switch (kind) {
    case ArgKind::text: return a.text("k");
    case ArgKind::optional_text: {
      auto v = a.optional_text("k");
      return v ? Json(*v) : Json("<none>");
    }
    case ArgKind::optional_bool: {
      auto v = a.optional_bool("k");
      return v ? Json(*v) : Json("<none>");
    }
    case ArgKind::u32: return a.u32("k");
    case ArgKind::texts: return a.texts("k");
    case ArgKind::any: return Json::array({a.any("k")});
  }
  return {};
}

TEST(ArgumentReaders, TakeAndRefuseAsTheirKindSays) {
  const ReadCase cases[] = {
      {ArgKind::text, R"({"k":"a"})", R"("a")"},
      {ArgKind::text, R"({"k":""})", R"("")"},
      {ArgKind::text, R"({"k":null})", nullptr},
      {ArgKind::text, R"({"k":1})", nullptr},
      {ArgKind::text, R"({})", nullptr},
      {ArgKind::text, R"({"K":"a"," k":"a"})", nullptr},  // keys match exactly
      {ArgKind::optional_text, R"({})", R"("<none>")"},
      {ArgKind::optional_text, R"({"k":null})", R"("<none>")"},
      {ArgKind::optional_text, R"({"k":"x"})", R"("x")"},
      {ArgKind::optional_text, R"({"k":1})", nullptr},
      {ArgKind::optional_text, R"({"k":["x"]})", nullptr},
      {ArgKind::optional_bool, R"({})", R"("<none>")"},
      {ArgKind::optional_bool, R"({"k":null})", R"("<none>")"},
      {ArgKind::optional_bool, R"({"k":false})", "false"},
      {ArgKind::optional_bool, R"({"k":true})", "true"},
      {ArgKind::optional_bool, R"({"k":"true"})", nullptr},
      {ArgKind::optional_bool, R"({"k":0})", nullptr},
      {ArgKind::u32, R"({"k":0})", "0"},
      {ArgKind::u32, R"({"k":4294967295})", "4294967295"},
      {ArgKind::u32, R"({"k":4294967296})", nullptr},
      {ArgKind::u32, R"({"k":-1})", nullptr},
      {ArgKind::u32, R"({"k":1.5})", nullptr},
      {ArgKind::u32, R"({"k":1e0})", nullptr},
      {ArgKind::u32, R"({"k":1.0})", nullptr},
      {ArgKind::u32, R"({"k":"1"})", nullptr},
      {ArgKind::u32, R"({"k":null})", nullptr},
      {ArgKind::u32, R"({})", nullptr},
      {ArgKind::texts, R"({"k":[]})", "[]"},
      {ArgKind::texts, R"({"k":["de","fr"]})", R"(["de","fr"])"},
      {ArgKind::texts, R"({"k":["de",1]})", nullptr},
      {ArgKind::texts, R"({"k":["de",null]})", nullptr},
      {ArgKind::texts, R"({"k":"de"})", nullptr},
      {ArgKind::texts, R"({"k":null})", nullptr},
      {ArgKind::any, R"({"k":null})", "[null]"},
      {ArgKind::any, R"({"k":{"b":1,"a":[2]}})", R"([{"b":1,"a":[2]}])"},
      {ArgKind::any, R"({"k":1e0})", "[1.0]"},
      {ArgKind::any, R"({})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " as kind " + std::to_string(static_cast<int>(c.kind)));
    const CommandEntry entry = task("cmd", {{"k", c.kind}}, nullptr);
    auto read = read_args(entry, parse(c.args));
    if (!c.read) {
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(read.error().starts_with("Command cmd: ")) << read.error();
      EXPECT_NE(read.error().find("\"k\""), std::string::npos) << read.error();
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(json::write_compact(seen(*read, c.kind)), c.read);
  }
}

TEST(ArgumentReaders, StopAtTheFirstBadKeyInTableOrderAndIgnoreOthers) {
  const CommandEntry entry =
      on_main("scenario_rotate", {{"everyMinutes", ArgKind::u32}, {"countries", ArgKind::texts}, {"order", ArgKind::text}},
              nullptr);
  EXPECT_EQ(read_args(entry, parse(R"({"order":1,"countries":2,"everyMinutes":-1})")).error(),
            "Command scenario_rotate: \"everyMinutes\": expected an integer from 0 to 4294967295, found -1");
  EXPECT_EQ(read_args(entry, parse(R"({"order":1,"everyMinutes":3})")).error(),
            "Command scenario_rotate: missing argument \"countries\"");
  EXPECT_EQ(read_args(entry, parse(R"({"everyMinutes":3,"countries":["de",true]})")).error(),
            "Command scenario_rotate: \"countries\": expected an array of strings, found an array holding other values");

  auto read = read_args(entry, parse(R"({"extra":{"x":1},"order":"random","countries":["de"],"everyMinutes":3})"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->u32("everyMinutes"), 3u);
  EXPECT_EQ(read->texts("countries"), std::vector<std::string>{"de"});
  EXPECT_EQ(read->text("order"), "random");
}

TEST(ArgumentReaders, ArgumentsThatAreNoObjectHaveNoKeys) {
  const CommandEntry entry = task("set_protection", {{"killSwitch", ArgKind::optional_bool}}, nullptr);
  for (const char* args : {"null", "[true]", "\"killSwitch\"", "7"}) {
    auto read = read_args(entry, parse(args));
    ASSERT_TRUE(read.has_value()) << args;
    EXPECT_EQ(read->optional_bool("killSwitch"), std::nullopt);
  }
  const CommandEntry required = task("link_account", {{"number", ArgKind::text}}, nullptr);
  EXPECT_EQ(read_args(required, parse("[\"1234\"]")).error(), "Command link_account: missing argument \"number\"");
}

// ---- the application's table

const std::vector<std::string> kNames = {
    "bootstrap",       "get_status",    "connect",          "disconnect",      "quit_app",
    "get_protection",  "set_protection", "sync_account",    "link_account",    "remove_device",
    "get_servers",     "refresh_servers", "traffic",        "public_ip",       "scenario_get",
    "scenario_rotate", "scenario_timer", "scenario_stop",   "set_language",    "open_site_page",
    "open_buy_page",   "open_delete_account_page", "open_vpn_settings", "update_install", "update_check",
    "launch_flags",    "privacy_check", "assistant_ask",    "assistant_quota"};

TEST(CommandTable, HoldsTheTwentyNineCommandsOnceEachWithTheScenarioOnesInline) {
  std::vector<std::string> names;
  for (const auto& e : command_table()) {
    names.emplace_back(e.name);
    const bool scenario = e.name.starts_with("scenario_");
    EXPECT_EQ(e.runs, scenario ? Runs::inline_on_main : Runs::task) << e.name;
    EXPECT_FALSE(std::holds_alternative<TaskBody>(e.body) && scenario) << e.name;
    EXPECT_FALSE(std::holds_alternative<InlineBody>(e.body) && !scenario) << e.name;
  }
  EXPECT_EQ(names, kNames);
}

TEST_F(Dispatcher, NamesDifferingInCaseOrBlanksAreNotFound) {
  for (const char* name : {"Connect", "CONNECT", " connect", "connect ", "connect\n", "get-status", "getStatus", "",
                           "scenario_get ", "Scenario_get"}) {
    PendingCall pending;
    EXPECT_FALSE(invoke(pending.call(name))) << '"' << name << '"';
    EXPECT_FALSE(pending.answered()) << name;  // the shell refuses it with its own text
  }
  PendingCall nul;
  EXPECT_FALSE(invoke(nul.call(std::string("connect\0", 8))));
}

// Arguments that satisfy an entry, so that a call gets past the readers.
Json valid_args(const CommandEntry& e) {
  Json args = Json::object();
  for (const auto& arg : e.args) {
    const std::string key(arg.key);
    switch (arg.kind) {
      case ArgKind::text: args[key] = "x"; break;
      case ArgKind::optional_text:
      case ArgKind::optional_bool:
      case ArgKind::any: args[key] = nullptr; break;
      case ArgKind::u32: args[key] = 1; break;
      case ArgKind::texts: args[key] = Json::array(); break;
    }
  }
  return args;
}

TEST_F(Dispatcher, CommandsWithoutABodyRefuseAsNotBuiltYet) {
  for (const auto& e : command_table()) {
    if (!std::holds_alternative<std::monostate>(e.body)) continue;
    SCOPED_TRACE(std::string(e.name));
    PendingCall pending;
    ASSERT_TRUE(invoke(pending.call(std::string(e.name), valid_args(e))));
    if (e.runs == Runs::inline_on_main) {
      EXPECT_TRUE(pending.answered());  // before invoke returned
    }
    EXPECT_EQ(show(pending.wait()), "fail \"Command " + std::string(e.name) + " is not built yet\"");
  }
}

TEST_F(Dispatcher, ABadArgumentIsRefusedBeforeTheCommandRuns) {
  for (const char* args : {R"({})", R"({"serverId":null})", R"({"serverId":7,"label":"x"})"}) {
    PendingCall pending;
    ASSERT_TRUE(invoke(pending.call("connect", parse(args))));
    auto answer = pending.wait();
    ASSERT_FALSE(answer.has_value());
    ASSERT_TRUE(answer.error().is_string());
    EXPECT_TRUE(answer.error().get<std::string>().starts_with("Command connect: ")) << args;
    EXPECT_NE(answer.error().get<std::string>().find("\"serverId\""), std::string::npos) << args;
  }
  PendingCall timer;
  ASSERT_TRUE(invoke(timer.call("scenario_timer", parse(R"({"minutes":-1})"))));
  ASSERT_TRUE(timer.answered());
  EXPECT_EQ(timer.wait().error(), "Command scenario_timer: \"minutes\": expected an integer from 0 to 4294967295, found -1");
  EXPECT_TRUE(shell_.calls().empty());
}

// ---- running the bodies: a table of test commands

std::atomic<std::thread::id> g_body_thread;
async::Event* g_both_started = nullptr;
std::atomic<int> g_started{0};

CommandResult echo_inline(const AppHandle&, const CommandArgs& args) {
  g_body_thread = std::this_thread::get_id();
  return Json{{"minutes", args.u32("minutes")}};
}

async::Task<CommandResult> echo_task(AppHandle, CommandArgs args) {
  g_body_thread = std::this_thread::get_id();
  co_return Json{{"label", args.optional_text("label").value_or("none")}, {"id", args.text("serverId")}};
}

async::Task<CommandResult> wait_for_both(AppHandle, CommandArgs) {
  if (++g_started == 2) g_both_started->set();
  co_await g_both_started->wait();
  co_return Json::array({1, "two"});
}

async::Task<CommandResult> fails_with_code(AppHandle, CommandArgs) {
  co_return std::unexpected(command_error("bad_number", "An account number has 16 digits"));
}

async::Task<CommandResult> fails_without_code(AppHandle, CommandArgs) {
  co_return std::unexpected(message_error("Cannot detect the public IP"));
}

async::Task<CommandResult> throws(AppHandle, CommandArgs) {
  throw std::runtime_error("boom");
  co_return Json();
}

const std::vector<CommandEntry>& test_table() {
  static const std::vector<CommandEntry> table = {
      on_main("timer", {{"minutes", ArgKind::u32}}, echo_inline),
      task("connect", {{"serverId", ArgKind::text}, {"label", ArgKind::optional_text}}, echo_task),
      task("refresh_servers", {}, wait_for_both),
      task("link_account", {{"number", ArgKind::text}}, fails_with_code),
      task("public_ip", {}, fails_without_code),
      task("throws", {}, throws),
      task("later", {}, nullptr),
  };
  return table;
}

TEST_F(Dispatcher, InlineCommandsAnswerOnTheCallingThreadBeforeReturning) {
  PendingCall pending;
  ASSERT_TRUE(invoke(test_table(), pending.call("timer", parse(R"({"minutes":4294967295})"))));
  EXPECT_TRUE(pending.answered());
  EXPECT_EQ(g_body_thread.load(), std::this_thread::get_id());
  EXPECT_EQ(show(pending.wait()), R"(ok {"minutes":4294967295})");
}

TEST_F(Dispatcher, TaskCommandsRunOnTheRuntimeWithLabelMissingOrNullAlike) {
  for (const char* args : {R"({"serverId":"de-1"})", R"({"serverId":"de-1","label":null,"other":1})"}) {
    PendingCall pending;
    ASSERT_TRUE(invoke(test_table(), pending.call("connect", parse(args))));
    EXPECT_EQ(show(pending.wait()), R"(ok {"label":"none","id":"de-1"})");
    EXPECT_NE(g_body_thread.load(), std::this_thread::get_id());
  }
}

TEST_F(Dispatcher, TwoCallsOfOneCommandRunSideBySideAndBothAnswer) {
  async::Event both;
  g_both_started = &both;
  g_started = 0;
  PendingCall first, second;
  ASSERT_TRUE(invoke(test_table(), first.call("refresh_servers")));
  ASSERT_TRUE(invoke(test_table(), second.call("refresh_servers")));
  // Each body waits until the other has started: queued calls would never answer.
  EXPECT_EQ(show(first.wait()), R"(ok [1,"two"])");
  EXPECT_EQ(show(second.wait()), R"(ok [1,"two"])");
  EXPECT_EQ(*first.answers, 1);
  EXPECT_EQ(*second.answers, 1);
}

TEST_F(Dispatcher, FailuresReachThePageAsTheirValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"link_account", R"(fail {"code":"bad_number","message":"An account number has 16 digits"})"},
      {"public_ip", R"(fail {"code":null,"message":"Cannot detect the public IP"})"},
      {"throws", R"(fail {"code":null,"message":"Internal error: boom"})"},
      {"later", R"(fail "Command later is not built yet")"},
  };
  for (const auto& [name, expected] : cases) {
    PendingCall pending;
    ASSERT_TRUE(invoke(test_table(), pending.call(name, parse(R"({"number":"1"})"))));
    EXPECT_EQ(show(pending.wait()), expected);
  }
}

}  // namespace
}  // namespace tvx::client
