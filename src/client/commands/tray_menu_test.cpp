/*
 * These tests check the tray's texts, the language command and the handlers for menu and icon. A
 * recording shell notes each window or tray call as a line of text, so the tests can compare what
 * was done and in which order, and whether it happened off the main thread. The language command
 * is run to its end before the shell is examined. The menu's tasks run detached and are followed
 * through two counters.
 */
#include "client/commands/tray_menu.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "client/commands/commands_testing.hpp"

namespace tvx::client {
namespace {

using testing::CommandHarness;
using Strings = std::vector<std::string>;

// The phase and the server's name are what the tooltip shows of this status.
const VpnStatus kConnected{.phase = VpnPhase::connected, .server_id = "p-192.0.2.1", .server_name = "Germany",
                           .connected_at = 1700000000};

TEST(TrayMenu, ItemsInBothLanguages) {
  CommandHarness h;
  const TrayMenuItem separator = TrayMenuItem::separator_line();
  const TrayMenu english{{"show", "Open Tunvexor"}, {"disconnect", "Disconnect VPN"}, separator, {"quit", "Quit"}};
  const TrayMenu russian{{"show", "Открыть Tunvexor"}, {"disconnect", "Отключить VPN"}, separator, {"quit", "Выход"}};
  // With the harness's initial settings the menu is English.
  EXPECT_EQ(build_tray_menu(h.app()), english);
  // Only the exact text "ru" selects Russian; other spellings such as "RU" or "ru-RU" fall back to
  // English.
  for (const char* stored : {"en", "RU", "ru-RU", "de"}) {
    h.state->config.lock()->language = stored;
    EXPECT_EQ(build_tray_menu(h.app()), english) << stored;
  }
  h.state->config.lock()->language = "ru";
  EXPECT_EQ(build_tray_menu(h.app()), russian);
  // Checked on its own because the comparisons above build the expected separator with the same
  // function and would hold even if it left the flag unset.
  EXPECT_TRUE(build_tray_menu(h.app())[2].separator);
}

TEST(SetLanguage, StoresRuOrEnAndRenewsTheTrayOnlyOnAChange) {
  struct Case {
    // Empty stands for settings in which no language was ever stored. That differs from "en", so
    // choosing English is then a change.
    std::optional<std::string> stored;
    const char* lang;
    const char* after;
    // Decides both checks below: whether the settings were written and whether the tray was
    // touched.
    bool renewed;
  };
  const Case cases[] = {
      {std::nullopt, "en", "en", true},  // English already, but nothing was stored
      {"en", "ru", "ru", true},          {"ru", "ru", "ru", false},     {"ru", "RU", "en", true},
      {"ru", "ru-RU", "en", true},       {"ru", "de", "en", true},      {"ru", "", "en", true},
      {"en", "fr", "en", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " over " + c.stored.value_or("none"));
    CommandHarness h;
    h.state->config.lock()->language = c.stored;
    EXPECT_EQ(h.invoke("set_language", json::OrderedJson{{"lang", c.lang}}), "ok null");
    EXPECT_EQ(h.state->config.lock()->language, c.after);
    // A new harness has no settings file, so its presence shows that the command saved.
    EXPECT_EQ(std::filesystem::exists(h.state->settings_files.config), c.renewed);
    // A change makes two calls, the menu and then the tooltip; an unchanged language makes none.
    EXPECT_EQ(h.shell.calls().size(), c.renewed ? 2u : 0u);
    EXPECT_FALSE(h.shell.off_main_use());
  }
}

TEST(SetLanguage, RussianWhileConnected) {
  CommandHarness h;
  *h.state->status.lock() = kConnected;
  EXPECT_EQ(h.invoke("set_language", R"({"lang":"ru"})"), "ok null");
  // The menu is renewed before the tooltip, and the separator is recorded as "-".
  EXPECT_EQ(h.shell.calls(), (Strings{"menu show=Открыть Tunvexor disconnect=Отключить VPN - quit=Выход",
                                      "tooltip Tunvexor — подключено: Germany"}));
  EXPECT_NE(tvx::testing::read_text(h.state->settings_files.config).find(R"("language": "ru")"), std::string::npos);
}

// Neither a failed save nor a failed menu update may fail the command or keep the later steps from
// running.
TEST(SetLanguage, FailuresAreIgnored) {
  CommandHarness h;
  h.shell.fail_menu = true;
  std::filesystem::remove_all(h.dir.path());
  EXPECT_EQ(h.invoke("set_language", R"({"lang":"ru"})"), "ok null");
  // The failed menu call is still recorded at index 0, so the tooltip is found at index 1.
  EXPECT_EQ(h.shell.calls().at(1), "tooltip Tunvexor — не подключено");
  EXPECT_EQ(h.state->config.lock()->language, "ru");

  CommandHarness no_tray;
  no_tray.shell.has_tray = false;
  EXPECT_EQ(no_tray.invoke("set_language", R"({"lang":"ru"})"), "ok null");
  EXPECT_TRUE(no_tray.shell.calls().empty());
  // An unknown text counts as English, but a value that is not text is an error.
  EXPECT_TRUE(no_tray.invoke("set_language", R"({"lang":1})").starts_with("fail "));
}

// A status broadcast that lands between the change of language and the tray update: the
// tooltip shows that status, not the one there was before.
struct LateBroadcastShell : testing::RecordingShell {
  // While null, this shell behaves like its base.
  AppState* state = nullptr;
  void run_on_main(std::function<void()> fn) override {
    // Runs after the language is stored and before the tray callback reads the status. The lock
    // ends with the statement, so the callback can take it.
    if (state) *state->status.lock() = kConnected;
    RecordingShell::run_on_main(std::move(fn));
  }
};

TEST(SetLanguage, TooltipFromTheStatusCurrentOnTheMainThread) {
  CommandHarness h;
  LateBroadcastShell shell;
  shell.state = h.state.get();
  AppHandle app = h.app();
  app.shell = &shell;
  EXPECT_EQ(testing::invoke_and_wait(app, h.runtime.executor(), "set_language", testing::args_of(R"({"lang":"ru"})")),
            "ok null");
  EXPECT_EQ(shell.calls().at(1), "tooltip Tunvexor — подключено: Germany");
}

// Counted in globals because TrayTasks holds plain function pointers, which cannot carry captures.
// Atomic because the tasks run on the runtime while the test reads.
std::atomic<int> tray_disconnects{0};
std::atomic<int> tray_quits{0};
async::Task<void> count_disconnect(AppHandle) {
  ++tray_disconnects;
  co_return;
}
async::Task<void> count_quit(AppHandle) {
  ++tray_quits;
  co_return;
}

TEST(TrayHandlers, MenuItems) {
  CommandHarness h;
  const TrayTasks tasks{.disconnect = count_disconnect, .quit = count_quit};
  auto pick = [&](std::string_view id) {
    h.shell.run_on_main([&] { on_tray_menu_event(h.app(), h.runtime.executor(), tasks, id); });
  };
  pick("show");
  EXPECT_EQ(h.shell.calls(), (Strings{"unminimize", "show", "focus"}));
  // Ids are compared exactly, so "Show" and "show " do nothing and the count stays at the three
  // calls of the first pick.
  for (const char* other : {"Show", "show ", "", "separator"}) pick(other);
  EXPECT_EQ(h.shell.calls().size(), 3u);
  pick("disconnect");
  pick("quit");
  // A detached task leaves nothing to wait on, so the counters are polled, for 500 rounds of 10 ms
  // or about five seconds.
  for (int i = 0; i < 500 && (tray_disconnects < 1 || tray_quits < 1); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(tray_disconnects, 1);
  EXPECT_EQ(tray_quits, 1);
  EXPECT_FALSE(h.shell.off_main_use());
}

TEST(TrayHandlers, OnlyALeftReleaseBringsTheWindowUp) {
  using E = TrayEvent;
  using B = TrayButton;
  constexpr auto up = TrayButtonState::up;
  constexpr auto down = TrayButtonState::down;
  struct Case {
    E event;
    bool shows;
  };
  const Case cases[] = {
      {{E::Kind::click, B::left, up}, true},          {{E::Kind::click, B::left, down}, false},
      {{E::Kind::click, B::right, up}, false},        {{E::Kind::click, B::middle, up}, false},
      {{E::Kind::click, B::other, up}, false},        {{E::Kind::double_click, B::left, up}, false},
      {{E::Kind::double_click, B::left, down}, false},
  };
  for (const auto& c : cases) {
    // A new harness for each event, so that its calls are counted from zero.
    CommandHarness h;
    h.shell.run_on_main([&] { on_tray_icon_event(h.app(), c.event); });
    // Bringing the window up takes three calls: unminimize, show and focus.
    EXPECT_EQ(h.shell.calls().size(), c.shows ? 3u : 0u);
  }
  CommandHarness no_window;
  no_window.shell.has_window = false;
  no_window.shell.run_on_main(
      [&] { on_tray_icon_event(no_window.app(), {E::Kind::click, B::left, up}); });
  EXPECT_TRUE(no_window.shell.calls().empty());
}

}  // namespace
}  // namespace tvx::client
