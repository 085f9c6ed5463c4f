#pragma once
// For tests only: one page call through the dispatcher, answered on the runtime and waited for,
// with the answer as the page would receive it.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <thread>

#include <asio/thread_pool.hpp>

#include "base/async.hpp"
#include "base/testing.hpp"
#include "client/commands/dispatcher.hpp"
#include "client/fake_service_testing.hpp"
#include "client/fake_shell_testing.hpp"
#include "client/state.hpp"
#include "platform/ras.hpp"

namespace tvx::client::testing {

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
// folder, a scripted service (it answers "disconnected" unless told otherwise), the runtime and
// its blocking pool.
struct AppFixture {
  explicit AppFixture(FakeService::Script script = {}, std::shared_ptr<http::Client> http = nullptr)
      : service(script ? std::move(script) : [](const std::string&, std::size_t) {
          return FakeReply{.bytes = status_reply("disconnected")};
        }) {
    service.start();
    state = std::make_shared<AppState>(ServerStore{.path = dir / "servers_v3.json"}, AppConfig{},
                                       SettingsFiles{.config = dir / "config.json", .protect_key = dir / "protect.key"},
                                       std::move(http));
  }
  ~AppFixture() {
    pool.join();
    runtime.shutdown();
  }

  AppHandle app() {
    return {.shell = &shell, .state = state, .blocking = &pool, .vpn = {.pipe = service.pipe(), .ras = &ras}};
  }
  std::string invoke(std::string name, json::OrderedJson args = json::OrderedJson::object()) {
    return invoke_and_wait(app(), runtime.executor(), std::move(name), std::move(args));
  }
  // The arguments as JSON text.
  std::string invoke(std::string name, const char* args) { return invoke(std::move(name), args_of(args)); }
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
  std::shared_ptr<AppState> state;
  async::Runtime runtime{2};
  asio::thread_pool pool{2};  // destroyed first: its threads hand results back to the runtime
};

}  // namespace tvx::client::testing
