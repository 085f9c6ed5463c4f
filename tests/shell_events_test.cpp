// The shell in this process on a private display: events emitted from other threads reach the
// page's listeners in order on the main thread; a call answered from another thread settles the
// page's promise; the state registry keeps the first value of a type.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "shell/application.hpp"
#include "shell/assets.hpp"
#include "shell/window.hpp"
#include "support/desktop.hpp"

namespace tvx::shell {
namespace {

using namespace std::chrono_literals;

using test::pump_until;

// Runs a script in the page and gives its value as JSON text, once it is there.
std::optional<std::string> evaluate(WebKitWebView* view, const std::string& script) {
  struct Result {
    bool done = false;
    std::optional<std::string> json;
  } result;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer user) {
        auto* r = static_cast<Result*>(user);
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        if (v) {
          char* text = jsc_value_to_json(v, 0);
          if (text) r->json = text;
          g_free(text);
          g_object_unref(v);
        }
        r->done = true;
      },
      &result);
  pump_until([&] { return result.done; }, 10s);
  return result.json;
}

TEST(ShellEvents, EmittedFromAnyThreadReachTheListenersInOrderOnTheMainThread) {
  auto desktop = test::DesktopSession::start({.window_manager = false});
  ASSERT_TRUE(desktop) << desktop.error();

  std::atomic<bool> delivered_off_main{false};
  std::thread worker;
  Builder builder;
  builder.invoke_handler([&](App& app, client::InvokeCall call) {
    if (call.name != "emit_from_worker") return false;
    worker = std::thread([&app, &delivered_off_main, call = std::move(call)] {
      for (int i = 0; i < 3; ++i) {
        if (!app.emit("probe", json::OrderedJson{{"n", i}})) delivered_off_main = true;
      }
      call.respond(json::OrderedJson{{"sent", 3}});
    });
    return true;
  });
  auto app = builder.build(generate_context(builtin_assets()));
  ASSERT_TRUE(app) << app.error();
  (*app)->start();
  WebKitWebView* view = (*app)->window("main")->view();
  ASSERT_TRUE(pump_until([&] { return evaluate(view, "!!window.__TUNVEXOR__") == "true"; }));

  // First registration of a type wins.
  EXPECT_TRUE((*app)->state().manage(std::make_shared<int>(1)));
  EXPECT_FALSE((*app)->state().manage(std::make_shared<int>(2)));
  EXPECT_EQ(*(*app)->state().get<int>(), 1);

  evaluate(view,
           "window.__got = []; window.__TUNVEXOR__.listen('probe', p => window.__got.push(p.n));"
           "window.__TUNVEXOR__.invoke('emit_from_worker', {}).then(r => window.__reply = r); true");
  EXPECT_TRUE(pump_until([&] { return evaluate(view, "JSON.stringify(window.__reply || null)") == R"("{\"sent\":3}")"; }));
  EXPECT_TRUE(pump_until([&] { return evaluate(view, "JSON.stringify(window.__got)") == R"("[0,1,2]")"; }))
      << evaluate(view, "JSON.stringify(window.__got)").value_or("?");
  EXPECT_FALSE(delivered_off_main);

  // An unlistened handler hears nothing more; an unknown name is refused by the shell.
  evaluate(view, "window.__got = []; window.__off = window.__TUNVEXOR__.listen('probe', () => window.__got.push('x'));"
                 "window.__off(); true");
  (*app)->emit("probe", json::OrderedJson{{"n", 9}});
  EXPECT_TRUE(pump_until([&] { return evaluate(view, "JSON.stringify(window.__got)") == R"("[9]")"; }));
  evaluate(view, "window.__TUNVEXOR__.invoke('nothing', {}).catch(e => window.__refused = e); true");
  EXPECT_TRUE(pump_until([&] { return evaluate(view, "window.__refused || ''") == R"("Command nothing not found")"; }));

  if (worker.joinable()) worker.join();
}

}  // namespace
}  // namespace tvx::shell
