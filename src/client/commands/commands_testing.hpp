#pragma once
// For tests only: the application as the commands see it (state with its settings file, the
// recording shell, a runtime, a blocking pool, a clock the test sets, a scripted Remote Access)
// and calls through the dispatcher whose answers a test can wait for.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "base/async.hpp"
#include "base/testing.hpp"
#include "client/commands/dispatcher.hpp"
#include "client/fake_service_testing.hpp"
#include "client/fake_shell_testing.hpp"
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

class CommandHarness {
 public:
  // A premium account (plan and login valid for an hour) and one server in the list.
  CommandHarness() {
    pipe.path = (dir / "no-service").string();  // never the machine's own service
    pipe.busy_pause = std::chrono::milliseconds(1);
    AppConfig config;
    config.premium_until = kTestNow + 3600;
    config.vpn = VpnLogin{.username = "alice", .password = "secret"};
    state = std::make_shared<AppState>(ServerStore{.path = dir / "servers_v3.json", .servers = {test_server()}},
                                       std::move(config),
                                       SettingsFiles{.config = dir / "config.json", .protect_key = dir / "protect.key"},
                                       nullptr);
  }
  ~CommandHarness() {
    pool.join();
    runtime.shutdown();
  }

  AppHandle app() {
    VpnSteps steps{.pipe = pipe, .ras = &ras, .poll_interval = std::chrono::milliseconds(20)};
    return AppHandle{.shell = &shell,
                     .state = state,
                     .blocking = &pool,
                     .vpn = std::move(steps),
                     .args = args,
                     .clock = [this] { return now.load(); }};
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

  // Waits (bounded) until the shell has recorded `count` events.
  bool wait_events(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (shell.events().size() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  tvx::testing::TempDir dir;
  RecordingShell shell;
  platform::RasModel ras;
  ServicePipe pipe;  // the test points it at its service
  std::vector<std::string> args = {"tunvexor"};
  std::atomic<std::uint64_t> now{kTestNow};
  async::Runtime runtime{4};
  asio::thread_pool pool{8};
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
  std::atomic<int> protect_hold_ms{0};
  std::function<void()> on_status;  // runs when a status request arrives (before its reply)

  FakeService fake{[this](const std::string& request, std::size_t) { return answer(request); }};

 private:
  FakeReply answer(const std::string& request) {
    auto v = json::read_strict(request);
    const std::string cmd = v && v->contains("cmd") ? (*v)["cmd"].get<std::string>() : "";
    if (cmd == "status" && on_status) on_status();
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
    if (cmd == "protect") return {.bytes = "{\"ok\":true}\n", .hold = std::chrono::milliseconds(protect_hold_ms.load())};
    return {.bytes = status_reply(state_, std::nullopt, blocked_), .hold = std::chrono::milliseconds(status_hold_ms.load())};
  }

  std::mutex mutex_;
  std::string state_ = "disconnected";
  bool blocked_ = false;
};

// "vpn-status" payloads' phases in order.
inline std::vector<std::string> status_phases(const RecordingShell& shell) {
  std::vector<std::string> out;
  for (const auto& p : shell.payloads("vpn-status")) out.push_back(p["phase"].get<std::string>());
  return out;
}

}  // namespace tvx::client::testing
