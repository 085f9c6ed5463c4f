#pragma once
// For tests only: the application as the commands see it, calls through the dispatcher whose
// answers a test can wait for, and a scripted service that keeps a tunnel state.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "base/clock.hpp"
#include "base/testing.hpp"
#include "client/commands/dispatcher.hpp"
#include "client/fake_service_testing.hpp"
#include "client/fake_shell_testing.hpp"
#include "client/lanes.hpp"
#include "client/state.hpp"
#include "platform/ras.hpp"

namespace tvx::client::testing {

inline constexpr std::uint64_t kTestNow = 1'800'000'000;

// A premium server of the list.
inline Server test_server(std::string endpoint = "198.18.0.10", std::string country = "Germany") {
  return Server{.id = "p-" + endpoint,
                .name = country + " S1",
                .country = std::move(country),
                .country_code = "de",
                .endpoint = std::move(endpoint),
                .source = "premium"};
}

// A pending call's answer.
class Answer {
 public:
  explicit Answer(std::future<CallAnswer> f) : future_(std::move(f)) {}
  bool ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  CallAnswer get(std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (future_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within " << limit.count() << " s";
      return std::unexpected(CallFailure("no answer"));
    }
    return future_.get();
  }
  // The answer as "ok JSON" or "fail JSON".
  std::string text() {
    auto a = get();
    return (a ? "ok " : "fail ") + json::write_compact(a ? *a : a.error());
  }

 private:
  std::future<CallAnswer> future_;
};

// "ok REPLY" or "fail FAILURE", each as compact JSON; "unhandled" when no command has the name,
// "no answer" when none came within the limit.
inline std::string invoke_and_wait(const AppHandle& app, const asio::any_io_executor& runtime, std::string name,
                                   json::OrderedJson args = json::OrderedJson::object(),
                                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto answer = std::make_shared<std::promise<CallAnswer>>();
  auto answered = answer->get_future();
  auto once = std::make_shared<std::once_flag>();
  InvokeCall call{std::move(name), std::move(args), [answer, once](CallAnswer a) {
                    std::call_once(*once, [&] { answer->set_value(std::move(a)); });
                  }};
  if (!invoke_handler(app, runtime, std::move(call))) return "unhandled";
  if (answered.wait_for(limit) != std::future_status::ready) return "no answer";
  const CallAnswer a = answered.get();
  return a ? "ok " + json::write_compact(*a) : "fail " + json::write_compact(a.error());
}

// The arguments object from JSON text.
inline json::OrderedJson args_of(std::string_view text) {
  return json::read_strict(text).value_or(json::OrderedJson::object());
}

// The application as the commands see it: a recording shell, a state on settings in a fresh
// folder (nobody signed in, no servers), a scripted service (it answers "disconnected" unless
// told otherwise) that `pipe` leads to, a scripted Remote Access, the runtime and the blocking
// lanes; and calls through the dispatcher whose answers a test can wait for.
class CommandHarness {
 public:
  explicit CommandHarness(FakeService::Script script = {}, std::shared_ptr<http::Client> http = nullptr)
      : service(script ? std::move(script) : [](const std::string&, std::size_t) {
          return FakeReply{.bytes = status_reply("disconnected")};
        }) {
    service.start();
    pipe = service.pipe();
    state = std::make_shared<AppState>(ServerStore{.path = dir / "servers_v3.json"}, AppConfig{},
                                       SettingsFiles{.config = dir / "config.json", .protect_key = dir / "protect.key"},
                                       std::move(http));
  }
  ~CommandHarness() {
    lanes.join();
    runtime.shutdown();
  }

  // A premium account (plan and login valid for an hour from kTestNow, where the clock then
  // stands) and one server in the list.
  void sign_in_premium() {
    now = kTestNow;
    {
      auto config = state->config.lock();
      config->premium_until = kTestNow + 3600;
      config->vpn = VpnLogin{.username = "alice", .password = "secret"};
    }
    state->servers.lock()->servers = {test_server()};
  }
  // Points the pipe where no service listens.
  void stop_service() { pipe.path = (dir / "nobody").string(); }

  AppHandle app() {
    VpnSteps steps{.pipe = pipe, .ras = &ras, .poll_interval = std::chrono::milliseconds(20)};
    return AppHandle{.shell = &shell,
                     .state = state,
                     .outside = &lanes.outside,
                     .service = &lanes.service,
                     .vpn = std::move(steps),
                     .args = args,
                     .clock = [this] {
                       const std::uint64_t set = now.load();
                       return set != 0 ? set : unix_now();
                     }};
  }

  // Starts a call; a task command answers later, an inline one before this returns.
  Answer start(std::string name, json::OrderedJson args_json = json::OrderedJson::object()) {
    auto promise = std::make_shared<std::promise<CallAnswer>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Answer answer(promise->get_future());
    const bool found = invoke_handler(app(), runtime.executor(),
                                      InvokeCall{std::move(name), std::move(args_json), [promise, answered](CallAnswer a) {
                                                   if (!answered->exchange(true)) promise->set_value(std::move(a));
                                                 }});
    EXPECT_TRUE(found);
    return answer;
  }
  CallAnswer call(std::string name, json::OrderedJson args_json = json::OrderedJson::object()) {
    return start(std::move(name), std::move(args_json)).get();
  }
  // The answer as invoke_and_wait gives it.
  std::string invoke(std::string name, json::OrderedJson args_json = json::OrderedJson::object()) {
    return invoke_and_wait(app(), runtime.executor(), std::move(name), std::move(args_json));
  }
  // The arguments as JSON text.
  std::string invoke(std::string name, const char* args_text) { return invoke(std::move(name), args_of(args_text)); }

  // Waits (bounded) until the shell has recorded `count` events.
  bool wait_events(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (shell.events().size() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Waits (bounded) until the shell has sent `event` at least `count` times.
  bool wait_for_event(std::string_view event, std::size_t count = 1) {
    for (int i = 0; i < 1000; ++i) {
      if (shell.payloads(event).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  tvx::testing::TempDir dir;
  RecordingShell shell;
  FakeService service;
  platform::RasModel ras;
  ServicePipe pipe;  // the harness's own service; a test may point it at another
  std::vector<std::string> args = {"tunvexor"};
  std::atomic<std::uint64_t> now{0};  // unix seconds; 0: the system's clock
  async::Runtime runtime{4};
  BlockingLanes lanes;  // the application's own
  // Destroyed before the runtime: the protection lock it may hold waits on the runtime's executor.
  std::shared_ptr<AppState> state;
};

// A scripted service that keeps a tunnel state: a connect makes it "connected" (or leaves it
// "connecting" while `stay_connecting`), a disconnect "disconnected"; each reply can be held.
class ServiceModel {
 public:
  ServiceModel() { fake.start(); }

  void set(std::string state, bool blocked = false) {
    std::lock_guard l(mutex_);
    state_ = std::move(state);
    blocked_ = blocked;
  }
  std::atomic<bool> stay_connecting{false};
  std::atomic<int> connect_hold_ms{0};
  std::atomic<int> status_hold_ms{0};
  std::function<void()> on_status;  // runs when a status request arrives (before its reply)
  // Runs when a protect request arrives, before it takes effect.
  std::function<void()> on_protect;
  // How many protect requests took effect, the last one's kill switch.
  std::atomic<int> protects_applied{0};
  std::optional<bool> kill_switch() {
    std::lock_guard l(mutex_);
    return kill_switch_;
  }

  FakeService fake{[this](const std::string& request, std::size_t) { return answer(request); }};

 private:
  FakeReply answer(const std::string& request) {
    auto v = json::read_strict(request);
    const std::string cmd = v ? json::string_member(*v, "cmd").value_or("") : "";
    if (cmd == "status" && on_status) on_status();
    if (cmd == "protect" && on_protect) on_protect();
    std::lock_guard l(mutex_);
    if (cmd == "connect") {
      state_ = stay_connecting ? "connecting" : "connected";
      blocked_ = false;
      return {.bytes = status_reply("connecting"), .hold = std::chrono::milliseconds(connect_hold_ms.load())};
    }
    if (cmd == "disconnect") {
      state_ = "disconnected";
      blocked_ = false;
      return {.bytes = status_reply("disconnected")};
    }
    if (cmd == "protect") {
      kill_switch_ = v ? json::bool_member(*v, "kill_switch") : std::nullopt;
      ++protects_applied;
      return {.bytes = "{\"ok\":true}\n"};
    }
    return {.bytes = status_reply(state_, std::nullopt, blocked_), .hold = std::chrono::milliseconds(status_hold_ms.load())};
  }

  std::mutex mutex_;
  std::string state_ = "disconnected";
  bool blocked_ = false;
  std::optional<bool> kill_switch_;
};

// "vpn-status" payloads' phases in order.
inline std::vector<std::string> status_phases(const RecordingShell& shell) {
  std::vector<std::string> out;
  for (const auto& p : shell.payloads("vpn-status")) out.push_back(p["phase"].get<std::string>());
  return out;
}

}  // namespace tvx::client::testing
