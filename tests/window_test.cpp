// The real window under Xvfb (with a window manager), driven by WebKitWebDriver: the page from the
// asset table, the bridge's refusals, the content security policy, the window's shape and its
// title bar's operations.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/single_instance.hpp"
#include "support/desktop.hpp"
#include "support/squatter.hpp"
#include "support/loopback_http.hpp"
#include "support/netns.hpp"
#include "support/webdriver.hpp"

namespace tvx::test {
namespace {

using namespace std::chrono_literals;

// A page any origin may read, on loopback: what the window must not reach.
LoopbackHttp outside_page() {
  return LoopbackHttp([](const std::string&) {
    return HttpAnswer{200, "text/html", "<p>outside page</p>\n", "Access-Control-Allow-Origin: *\r\n"};
  });
}

class WindowTest : public ::testing::Test {
 protected:
  virtual DesktopSession::Options desktop_options() const { return {}; }
  // Runs once the desktop's folders exist, before the application starts.
  virtual void before_start() {}

  void SetUp() override {
    if (!kAutomationBuilt) GTEST_SKIP() << kNoAutomation;
    auto desktop = DesktopSession::start(desktop_options());
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
    before_start();
    auto driver = WebDriver::start(TVX_EXE, {"--automation"});
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
    // The first page on a loaded machine can take long.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('.titlebar button').length === 4", 60s))
        << "the page did not show its title bar within "
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count() << " s\n"
        << driver_->output();
  }

  void TearDown() override {
    if (HasFailure() && driver_) std::cerr << "driver and application output:\n" << driver_->output() << "\n";
  }

  // Runs `window.__TUNVEXOR__.invoke(name, args)` in the page: {"ok": reply} or {"err": failure}.
  json::Json invoke(const std::string& name, json::Json args) {
    auto v = driver_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__TUNVEXOR__.invoke(arguments[0], arguments[1]).then(v => done({ok: v}), e => done({err: e}));",
        json::Json::array({name, std::move(args)}));
    EXPECT_TRUE(v) << v.error();
    return v ? *v : json::Json();
  }

  // The application's visible main window ("" when none is visible); the tray icon's window
  // has the same name, not the same size.
  std::string visible_window() {
    const std::string pid = std::to_string(driver_->browser_pid());
    std::istringstream ids(sh_output("xdotool search --onlyvisible --pid " + pid + " --name '^Tunvexor$' 2>/dev/null"));
    for (std::string id; ids >> id;) {
      if (sh_output("xdotool getwindowgeometry " + id).find("Geometry: 400x660") != std::string::npos) return id;
    }
    return {};
  }
  std::string wait_for_window(bool visible) {
    for (int i = 0; i < 100; ++i) {
      std::string w = visible_window();
      if (visible == !w.empty()) return w;
      std::this_thread::sleep_for(50ms);
    }
    return visible ? std::string() : std::string("still visible");
  }
  bool app_alive() const { return ::kill(driver_->browser_pid(), 0) == 0; }
  // Waits (bounded) until what the driver and the application printed holds `text` `times` times.
  bool wait_for_output(const std::string& text, std::size_t times = 1) {
    for (int i = 0; i < 200; ++i) {
      const std::string out = driver_->output();
      std::size_t seen = 0;
      for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++seen;
      if (seen >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // A real click of the X server's pointer on a title-bar button, as a person makes it.
  void click_button(const std::string& window, const std::string& action) {
    auto at = driver_->execute(
        "const r = document.querySelector('.titlebar [data-action=' + arguments[0] + ']').getBoundingClientRect();"
        "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]",
        json::Json::array({action}));
    ASSERT_TRUE(at) << at.error();
    ASSERT_EQ(sh("xdotool mousemove --window " + window + " " + std::to_string((*at)[0].get<int>()) + " " +
                 std::to_string((*at)[1].get<int>()) + " click 1"),
              0);
  }

  std::unique_ptr<DesktopSession> desktop_;
  std::unique_ptr<WebDriver> driver_;
};

TEST_F(WindowTest, PageComesFromTheAssetTableWithItsTitleBarAndAFrozenMarker) {
  EXPECT_EQ(driver_->url().value_or(""), "tunvexor://app/index.html");
  EXPECT_EQ(driver_->execute("return document.title")->get<std::string>(), "Tunvexor");
  EXPECT_TRUE(driver_->execute("return Object.isFrozen(window.__TUNVEXOR__) && Object.isFrozen(window.__TUNVEXOR__.window)")
                  ->get<bool>());
  // The page cannot replace the marker.
  EXPECT_TRUE(driver_->execute("try { window.__TUNVEXOR__ = {}; } catch (e) {} return typeof window.__TUNVEXOR__.invoke === 'function'")
                  ->get<bool>());
  EXPECT_TRUE(driver_->execute("return window.isSecureContext")->get<bool>());
  EXPECT_EQ(driver_->execute("return document.querySelector('.titlebar').getBoundingClientRect().height")->get<double>(), 40);
  // The marker is there: the page never says it needs the app.
  EXPECT_FALSE(driver_->execute("return document.body.innerText.includes('only works inside')")->get<bool>());
  auto shot = driver_->save_screenshot("window-start");
  ASSERT_TRUE(shot) << shot.error();
}

TEST_F(WindowTest, CallsTheShellDoesNotKnowAreRefused) {
  struct Case {
    std::string name;
    std::string refusal;
  };
  const Case cases[] = {
      {"no_such_command", "Command no_such_command not found"},
      {"Get_Status", "Command Get_Status not found"},
      {" get_status", "Command  get_status not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.name, json::Json::object()), json::Json({{"err", c.refusal}})) << c.name;

  // Ill-typed and missing arguments are refused by the dispatcher before any command runs.
  struct ArgCase {
    std::string name;
    json::Json args;
    std::string key;
  };
  const ArgCase arg_cases[] = {
      {"scenario_timer", {{"minutes", 1.5}}, "\"minutes\""},
      {"scenario_timer", {{"minutes", -1}}, "\"minutes\""},
      {"scenario_timer", {{"minutes", 4294967296LL}}, "\"minutes\""},
      {"connect", {{"label", "x"}}, "\"serverId\""},
      {"connect", {{"serverId", 5}}, "\"serverId\""},
      {"assistant_ask", {{"messages", json::Json::array()}}, "\"state\""},
  };
  for (const auto& c : arg_cases) {
    const json::Json answer = invoke(c.name, c.args);
    ASSERT_TRUE(answer.contains("err") && answer["err"].is_string()) << c.name << " " << answer;
    const std::string refusal = answer["err"].get<std::string>();
    EXPECT_TRUE(refusal.starts_with("Command " + c.name + ": ")) << refusal;
    EXPECT_NE(refusal.find(c.key), std::string::npos) << refusal;
  }

  // A message posted to the handler without the bridge's token is refused, window operations too.
  auto forged = driver_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.webkit.messageHandlers.tunvexor.postMessage(JSON.stringify({kind: 'window', name: 'minimize', token: ''}))"
      ".then(v => done(JSON.parse(v)), e => done({thrown: String(e)}));");
  ASSERT_TRUE(forged) << forged.error();
  EXPECT_EQ(*forged, json::Json({{"ok", false}, {"error", "This operation is not allowed for this page"}}));
  EXPECT_NE(visible_window(), "");
  // Only the granted operations exist on the marker.
  EXPECT_EQ(driver_->execute("return Object.keys(window.__TUNVEXOR__.window).sort().join(',')")->get<std::string>(),
            "close,hide,minimize,startDragging");
}

TEST_F(WindowTest, PolicyBlocksAFetchToAnOutsideAddress) {
  LoopbackHttp outside = outside_page();
  auto v = driver_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "fetch(arguments[0]).then(r => done('fetched ' + r.status), e => done('blocked ' + e.name));",
      json::Json::array({outside.url()}));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->get<std::string>(), "blocked TypeError");
  auto img = driver_->execute_async(
      "const done = arguments[arguments.length - 1]; const i = new Image();"
      "i.onload = () => done('loaded'); i.onerror = () => done('blocked'); i.src = arguments[0] + 'x.png';",
      json::Json::array({outside.url()}));
  EXPECT_EQ(img.value_or("?"), "blocked");
  // A data: image and an inline style are allowed.
  auto data_img = driver_->execute_async(
      "const done = arguments[arguments.length - 1]; const i = new Image();"
      "i.onload = () => done('loaded'); i.onerror = () => done('blocked');"
      "i.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=';");
  EXPECT_EQ(data_img.value_or("?"), "loaded");
  EXPECT_EQ(outside.connections(), 0);
}

TEST_F(WindowTest, OneUndecoratedCentredWindowOfFixedSize) {
  const std::string w = wait_for_window(true);
  ASSERT_FALSE(w.empty());
  const std::string geometry = sh_output("xdotool getwindowgeometry " + w);
  EXPECT_NE(geometry.find("Geometry: 400x660"), std::string::npos) << geometry;
  // Centred on the screen.
  int screen_w = 0, screen_h = 0;
  ASSERT_EQ(std::sscanf(sh_output("xdotool getdisplaygeometry").c_str(), "%d %d", &screen_w, &screen_h), 2);
  const std::string centred = "Position: " + std::to_string((screen_w - 400) / 2) + "," + std::to_string((screen_h - 660) / 2);
  EXPECT_NE(geometry.find(centred), std::string::npos) << geometry;
  const std::string props = sh_output("xprop -id " + w);
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"), std::string::npos) << props;  // no decorations
  EXPECT_NE(props.find("_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_ICON(CARDINAL)"), std::string::npos) << "no window icon";
  EXPECT_NE(props.find("program specified minimum size: 400 by 660"), std::string::npos) << props;
  EXPECT_NE(props.find("program specified maximum size: 400 by 660"), std::string::npos) << props;
  const auto at = props.find("_NET_WM_ALLOWED_ACTIONS(ATOM) = ");
  ASSERT_NE(at, std::string::npos) << props;
  const std::string allowed = props.substr(at, props.find('\n', at) - at);
  EXPECT_EQ(allowed.find("_NET_WM_ACTION_RESIZE"), std::string::npos) << allowed;
  EXPECT_EQ(allowed.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << allowed;
}

// No tray host on this desktop (neither a StatusNotifierWatcher nor an XEmbed tray): a hidden
// window could not come back, so a close, from the title bar or through the window manager
// (Alt+F4), minimizes it instead, and the log says so once.
TEST_F(WindowTest, WithNoTrayHostCloseMinimizesTheWindowAndTheApplicationLives) {
  const std::string w = wait_for_window(true);
  ASSERT_FALSE(w.empty());
  auto iconic = [&] {
    for (int i = 0; i < 100; ++i) {
      if (sh_output("xprop -id " + w + " WM_STATE").find("Iconic") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  click_button(w, "close");
  EXPECT_TRUE(iconic()) << sh_output("xprop -id " + w + " WM_STATE");
  EXPECT_TRUE(app_alive());

  ASSERT_EQ(sh("xdotool windowactivate --sync " + w), 0);
  ASSERT_FALSE(wait_for_window(true).empty());
  ASSERT_EQ(sh("xdotool key --clearmodifiers alt+F4"), 0);  // to the window manager's binding
  EXPECT_TRUE(iconic()) << sh_output("xprop -id " + w + " WM_STATE");
  EXPECT_TRUE(app_alive());
  // The page's own hide does the same.
  ASSERT_EQ(sh("xdotool windowactivate --sync " + w), 0);
  ASSERT_FALSE(wait_for_window(true).empty());
  auto hidden = driver_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__TUNVEXOR__.window.hide().then(() => done('ok'), e => done(String(e)));");
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_EQ(*hidden, "ok");
  EXPECT_TRUE(iconic()) << sh_output("xprop -id " + w + " WM_STATE");
  const std::string said = "no tray host shows the icon on this desktop: the window is minimized instead of hidden";
  const std::string output = driver_->output();
  const auto first = output.find(said);
  EXPECT_NE(first, std::string::npos) << output;
  EXPECT_EQ(output.find(said, first + 1), std::string::npos) << "said more than once";
}

TEST_F(WindowTest, MinimizeButtonIconifiesTheWindow) {
  const std::string w = wait_for_window(true);
  ASSERT_FALSE(w.empty());
  click_button(w, "minimize");
  bool hidden = false;
  for (int i = 0; i < 100 && !hidden; ++i) {
    hidden = sh_output("xprop -id " + w + " _NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos;
    if (!hidden) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(hidden);
  EXPECT_NE(sh_output("xprop -id " + w + " WM_STATE").find("Iconic"), std::string::npos);
  EXPECT_TRUE(app_alive());
}

TEST_F(WindowTest, PagesOfAnotherOriginNeverReachTheBridge) {
  LoopbackHttp outside = outside_page();
  const std::string outside_url = outside.url();
  // Every way out of our own scheme reaches the shell's navigation rule, which refuses it and
  // says so: a load the browser starts (as a dropped file's), a script's redirect. (WebKit
  // itself keeps a script from loading a file: that never reaches the rule.)
  const std::vector<std::pair<std::string, std::string>> attempts = {
      {"driver", outside_url}, {"script", outside_url}, {"driver", "file:///etc/hostname"}};
  std::size_t refusals = 0;
  for (const auto& [how, url] : attempts) {
    SCOPED_TRACE(how + " " + url);
    if (how == "driver") {
      (void)driver_->navigate(url, 2s);
    } else {
      ASSERT_TRUE(driver_->execute("window.location.href = arguments[0]; return 1", json::Json::array({url})));
    }
    ++refusals;
    EXPECT_TRUE(wait_for_output("tunvexor: refused a navigation to ", refusals)) << driver_->output();
    EXPECT_NE(driver_->output().find("tunvexor: refused a navigation to " + url), std::string::npos)
        << driver_->output();
    EXPECT_EQ(driver_->url().value_or(""), "tunvexor://app/index.html");
  }
  EXPECT_EQ(outside.requests(), 0);

  // A frame's own document from elsewhere never loads (the rule refuses "about:srcdoc" too), but
  // a sandboxed frame's first, empty document has an origin of its own: no marker, no way to ours,
  // and its messages are refused.
  ASSERT_TRUE(driver_->execute("const f = document.createElement('iframe'); f.id = 'foreign';"
                               "f.sandbox = 'allow-scripts'; document.body.appendChild(f); return 1"));
  auto frame = driver_->find("#foreign");
  ASSERT_TRUE(frame) << frame.error();
  ASSERT_TRUE(driver_->switch_to_frame(*frame));
  ASSERT_TRUE(driver_->wait_until("return document.readyState === 'complete'"));
  ASSERT_EQ(driver_->execute("return self.origin").value_or(""), "null");
  EXPECT_EQ(driver_->execute("return typeof window.__TUNVEXOR__").value_or(""), "undefined");
  EXPECT_EQ(driver_->execute("try { return typeof parent.__TUNVEXOR__.invoke } catch (e) { return e.name }").value_or(""),
            "SecurityError");
  auto posted = driver_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tunvexor;"
      "if (!h) { done('no handler'); return; }"
      "h.postMessage(JSON.stringify({kind: 'invoke', name: 'get_status', args: {}, token: ''}))"
      ".then(v => done(JSON.parse(v)), e => done('thrown ' + e));");
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(*posted, json::Json({{"ok", false}, {"error", "This operation is not allowed for this page"}}));
}

TEST_F(WindowTest, TitleBarDragsTheWindowAndADoubleClickDoesNotMaximizeIt) {
  const std::string w = wait_for_window(true);
  ASSERT_FALSE(w.empty());
  auto position = [&] {
    int x = 0, y = 0;
    const std::string g = sh_output("xdotool getwindowgeometry " + w);
    const auto at = g.find("Position: ");
    if (at != std::string::npos) std::sscanf(g.c_str() + at, "Position: %d,%d", &x, &y);
    return std::pair(x, y);
  };
  const auto start = position();
  // Press on the free area of the title bar (between the word mark and the buttons), move in
  // steps, release. The drag starts once the page's press has reached the shell, which under load
  // can take a while: the button stays down and the pointer keeps moving for about three seconds.
  std::string drag = "xdotool mousemove --window " + w + " 200 20 mousedown 1 sleep 0.4";
  for (int i = 0; i < 12; ++i) drag += " mousemove_relative -- 6 4 sleep 0.2";
  ASSERT_EQ(sh(drag + " mouseup 1"), 0);
  std::pair<int, int> moved = start;
  for (int i = 0; i < 40 && moved == start; ++i) {
    std::this_thread::sleep_for(50ms);
    moved = position();
  }
  EXPECT_NE(moved, start) << "the window did not move";

  ASSERT_EQ(sh("xdotool mousemove --window " + w + " 200 20 click --repeat 2 --delay 80 1"), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(sh_output("xdotool getwindowgeometry " + w).find("Geometry: 400x660"), std::string::npos);
  EXPECT_EQ(sh_output("xprop -id " + w + " _NET_WM_STATE").find("MAXIMIZED"), std::string::npos);
}

TEST_F(WindowTest, SecondStartEndsWithZeroAndBringsTheHiddenWindowBack) {
  const std::string w = wait_for_window(true);
  ASSERT_FALSE(w.empty());
  click_button(w, "close");
  ASSERT_EQ(wait_for_window(false), "");

  // Its arguments change nothing in the running instance.
  auto second = platform::spawn_process({.program = TVX_EXE, .args = {"--lang=ru"}, .work_dir = desktop_->root()});
  ASSERT_TRUE(second) << second.error();
  const auto status = second->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the second start did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(wait_for_window(true).empty());
  EXPECT_TRUE(app_alive());
  EXPECT_EQ(driver_->execute("return document.documentElement.lang").value_or(""), "en");
  ASSERT_TRUE(driver_->save_screenshot("window-after-second-start"));
}

// Another account squats the rendezvous the application falls back on without a runtime folder:
// it binds the abstract name, listens with a backlog of 0, fills the queue and never accepts.
// The application still opens its window, on its own, after the connect's short limit.
class SquattedWindowTest : public WindowTest {
 protected:
  void before_start() override {
    ::unsetenv("XDG_RUNTIME_DIR");  // the desktop's folders put it back at the end
    const std::string name = shell::rendezvous_name("com.tunvexor.client.service.v1", ::geteuid(), desktop_->display());
    auto squatter = squat_abstract_socket(name);
    ASSERT_TRUE(squatter) << squatter.error();
    squatter_ = std::move(*squatter);
  }
  std::optional<platform::ChildProcess> squatter_;
};

TEST_F(SquattedWindowTest, ApplicationOpensItsWindowBesideASquatter) {
  EXPECT_FALSE(wait_for_window(true).empty());
  EXPECT_TRUE(app_alive());
  ASSERT_TRUE(driver_->save_screenshot("window-beside-squatter"));
}

// With a tray host on the desktop and, for the Russian case, a stored language.
class TrayWindowTest : public WindowTest, public ::testing::WithParamInterface<const char*> {
 protected:
  DesktopSession::Options desktop_options() const override { return {.window_manager = true, .tray_host = true}; }
  void before_start() override {
    const auto folder = desktop_->root() / "config" / "tunvexor";
    std::filesystem::create_directories(folder);
    if (std::string_view(GetParam()) == "ru") std::ofstream(folder / "config.json") << R"({"language":"ru"})";
  }

  // The tray icon's window: the application's small window that the tray host embeds.
  std::string tray_icon_window() {
    const std::string pid = std::to_string(driver_->browser_pid());
    for (int i = 0; i < 100; ++i) {
      std::istringstream ids(sh_output("xdotool search --onlyvisible --pid " + pid + " 2>/dev/null"));
      for (std::string id; ids >> id;) {
        int width = 0, height = 0;
        const std::string g = sh_output("xdotool getwindowgeometry " + id);
        const auto at = g.find("Geometry: ");
        if (at != std::string::npos && std::sscanf(g.c_str() + at, "Geometry: %dx%d", &width, &height) == 2 &&
            width <= 64 && height <= 64) {
          return id;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }
};

TEST_P(TrayWindowTest, TrayIconShowsItsTooltipInTheStoredLanguage) {
  const std::string icon = tray_icon_window();
  ASSERT_FALSE(icon.empty()) << "no tray icon embedded";
  const std::string pid = std::to_string(driver_->browser_pid());
  auto visible = [&] { return sh_output("xdotool search --onlyvisible --pid " + pid + " 2>/dev/null | wc -l"); };
  const std::string before = visible();
  // The pointer rests on the icon: the tooltip window comes up.
  sh("xdotool mousemove --window " + icon + " 8 8; sleep 0.2; xdotool mousemove --window " + icon + " 10 10");
  bool tooltip = false;
  for (int i = 0; i < 100 && !tooltip; ++i) {
    tooltip = visible() != before;
    if (!tooltip) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(tooltip) << "no tooltip came up";
  std::this_thread::sleep_for(300ms);
  // What a person sees: "Tunvexor — not connected" (or "не подключено").
  auto shot = save_screen("tray-tooltip-" + std::string(GetParam()));
  EXPECT_TRUE(shot) << shot.error();

  // A left click brings the hidden window back and opens no menu.
  const std::string w = wait_for_window(true);
  ASSERT_FALSE(w.empty());
  click_button(w, "close");
  ASSERT_EQ(wait_for_window(false), "");
  EXPECT_EQ(sh_output("xprop -id " + w + " WM_STATE").find("Iconic"), std::string::npos) << "hidden, not minimized";
  EXPECT_TRUE(app_alive());
  // The page goes on running while hidden, its timers unthrottled: WebKit would align a hidden
  // page's timers to whole seconds, about two ticks of a 100 ms interval in two seconds.
  EXPECT_EQ(driver_->execute("return document.visibilityState").value_or(""), "hidden");
  auto ticks = driver_->execute_async(
      "const done = arguments[arguments.length - 1]; let n = 0;"
      "const t = setInterval(() => ++n, 100); setTimeout(() => { clearInterval(t); done(n); }, 2000);");
  ASSERT_TRUE(ticks) << ticks.error();
  EXPECT_GE(ticks->get<int>(), 10) << "ticks of a 100 ms interval in 2 s while hidden";

  sh("xdotool mousemove --window " + icon + " 10 10 click 1");
  EXPECT_FALSE(wait_for_window(true).empty());
}

// The same built page opened outside the shell (in WebKit's MiniBrowser over loopback HTTP) has
// no page marker: only its title bar and the notice that it needs the app.
TEST(PageOutsideTheShell, ShowsOnlyTheTitleBarAndTheNotice) {
  auto desktop = DesktopSession::start({.window_manager = false});
  ASSERT_TRUE(desktop) << desktop.error();
  LoopbackHttp page(folder_handler(TVX_WEB_DIST));
  auto driver = WebDriver::start("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser", {"--automation"});
  ASSERT_TRUE(driver) << driver.error();
  ASSERT_TRUE((*driver)->navigate(page.url("/index.html")));
  ASSERT_TRUE((*driver)->wait_until("return !!document.querySelector('.fatal')"));
  EXPECT_EQ((*driver)->execute("return document.querySelector('.fatal').textContent").value_or(""),
            "This window only works inside the Tunvexor app.");
  EXPECT_EQ((*driver)->execute("return document.querySelectorAll('.titlebar button').length").value_or(0), 4);
  EXPECT_EQ((*driver)->execute("return typeof window.__TUNVEXOR__").value_or(""), "undefined");
  ASSERT_TRUE((*driver)->save_screenshot("page-outside-the-shell"));
}

// Without a display the application cannot be built: it says so and ends.
TEST(ApplicationStart, WithoutADisplayEndsWithTheShellsMessage) {
  PrivateXdgFolders xdg;
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto app = platform::spawn_process({.program = TVX_EXE, .args = {}, .work_dir = xdg.root()});
  ASSERT_TRUE(app) << app.error();
  auto err = app->take_stderr();
  const auto status = app->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(err.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  EXPECT_NE(text.find("error while running Tunvexor: cannot open the display"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Languages, TrayWindowTest, ::testing::Values("en", "ru"));

}  // namespace
}  // namespace tvx::test
