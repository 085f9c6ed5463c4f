// The tray icon on a real X server with a real XEmbed tray host: it is embedded and shows the
// product image, its tooltip appears under the pointer, a left click reports its release and
// opens no menu, and the right button opens the menu whose items report their ids; the
// application's menu and tooltip follow a change of language, and a left release brings the
// window up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/commands/commands_testing.hpp"
#include "client/commands/tray_menu.hpp"
#include "shell/icon.hpp"
#include "shell/tray.hpp"
#include "support/desktop.hpp"
#include "support/netns.hpp"
#include "support/xvfb.hpp"

namespace tvx::shell {
namespace {

using namespace std::chrono_literals;

using test::pump_until;

void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

int xdotool(const std::string& args) { return test::sh("xdotool " + args + " >/dev/null 2>&1"); }

// The text of the first mapped tooltip window, if one is up.
std::optional<std::string> shown_tooltip() {
  std::optional<std::string> found;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !found; w = w->next) {
    GtkWidget* window = GTK_WIDGET(w->data);
    if (!gtk_widget_get_mapped(window) ||
        gtk_window_get_type_hint(GTK_WINDOW(window)) != GDK_WINDOW_TYPE_HINT_TOOLTIP) {
      continue;
    }
    std::function<void(GtkWidget*)> visit = [&](GtkWidget* widget) {
      if (GTK_IS_LABEL(widget)) found = gtk_label_get_text(GTK_LABEL(widget));
      if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c && !found; c = c->next) visit(GTK_WIDGET(c->data));
        g_list_free(children);
      }
    };
    visit(window);
  }
  g_list_free(windows);
  return found;
}

std::vector<std::string> menu_texts(GtkWidget* menu) {
  std::vector<std::string> texts;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c; c = c->next) {
    GtkWidget* item = GTK_WIDGET(c->data);
    texts.push_back(GTK_IS_SEPARATOR_MENU_ITEM(item) ? "---" : gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
  }
  g_list_free(children);
  return texts;
}

void save_screen(const std::string& name) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  ASSERT_NE(shot, nullptr);
  std::filesystem::create_directories("screenshots");
  gdk_pixbuf_save(shot, ("screenshots/" + name + ".png").c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
}

// The colour at a point of the screen, as 0xRRGGBB.
std::uint32_t pixel_at(int x, int y) {
  GdkPixbuf* one = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  const guchar* p = gdk_pixbuf_get_pixels(one);
  const std::uint32_t rgb = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  g_object_unref(one);
  return rgb;
}

struct Recorded {
  std::vector<TrayEvent> events;
  std::vector<std::string> items;
};

class TrayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xdg_ = new test::PrivateXdgFolders();
    x_ = new test::XServer();
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << x_->display();
    host_ = new test::TrayHost(x_->display());
  }
  static void TearDownTestSuite() {
    delete host_;
    delete x_;
    delete xdg_;
  }

  void make_tray(bool menu_on_left_click = false,
                 TrayMenu menu = {TrayMenuItem::item("show", "Открыть Tunvexor"),
                                  TrayMenuItem::item("disconnect", "Disconnect VPN"), TrayMenuItem::separator_line(),
                                  TrayMenuItem::item("quit", "Quit")}) {
    ASSERT_NE(host_, nullptr) << "no desktop for the tray";
    TrayOptions options;
    options.tooltip = "Tunvexor — not connected";
    options.menu = std::move(menu);
    options.menu_on_left_click = menu_on_left_click;
    options.icon_png = app_icon_png();
    options.on_event = [this](const TrayEvent& e) {
      recorded_.events.push_back(e);
      if (on_event_) on_event_(e);
    };
    options.on_menu_item = [this](std::string_view id) { recorded_.items.emplace_back(id); };
    auto tray = StatusTray::create(std::move(options));
    ASSERT_TRUE(tray) << tray.error();
    tray_ = std::move(*tray);
    ASSERT_TRUE(pump_until([&] { return tray_->is_embedded() && tray_->area(); }))
        << "the tray host did not embed the icon; host output: " << host_->output();
    pump_for(300ms);  // let the host lay the icon out and draw it
    area_ = *tray_->area();
  }

  void pointer_to_icon() const {
    ASSERT_EQ(xdotool("mousemove " + std::to_string(area_.x + area_.width / 2) + " " +
                      std::to_string(area_.y + area_.height / 2)),
              0);
  }

  void TearDown() override {
    tray_.reset();
    xdotool("mousemove 10 700");
    pump_for(200ms);
  }

  static inline test::PrivateXdgFolders* xdg_ = nullptr;
  static inline test::XServer* x_ = nullptr;
  static inline test::TrayHost* host_ = nullptr;
  std::unique_ptr<StatusTray> tray_;
  StatusTray::Area area_{};
  Recorded recorded_;
  std::function<void(const TrayEvent&)> on_event_;
};

// The recording shell with the real tray, whose main thread is the test's: work from other
// threads waits until the test's loop runs it.
struct GtkThreadShell : client::testing::RecordingShell {
  StatusTray* tray = nullptr;
  void run_on_main(std::function<void()> fn) override {
    if (g_main_context_is_owner(nullptr)) {
      RecordingShell::run_on_main(std::move(fn));
      return;
    }
    struct Job {
      GtkThreadShell* shell;
      std::function<void()> fn;
      std::promise<void> done;
    };
    Job job{this, std::move(fn), {}};
    auto done = job.done.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          j->shell->RecordingShell::run_on_main(std::move(j->fn));
          j->done.set_value();
          return G_SOURCE_REMOVE;
        },
        &job);
    done.wait();
  }
  client::TrayIcon* tray_by_id(std::string_view id) override {
    (void)RecordingShell::tray_by_id(id);
    return id == "main" ? tray : nullptr;
  }
};

TEST_F(TrayTest, HostEmbedsTheIconWithItsImageAndShowsTheTooltipUnderThePointer) {
  ASSERT_NO_FATAL_FAILURE(make_tray());
  EXPECT_GT(area_.width, 8);
  EXPECT_GT(area_.height, 8);
  // The middle of the shield is teal: green and blue well above red.
  const std::uint32_t rgb = pixel_at(area_.x + area_.width / 2, area_.y + area_.height / 3);
  const int r = static_cast<int>(rgb >> 16), g = static_cast<int>((rgb >> 8) & 0xff), b = static_cast<int>(rgb & 0xff);
  EXPECT_GT(g, r + 60) << std::hex << rgb;
  EXPECT_GT(b, r + 30) << std::hex << rgb;

  pointer_to_icon();
  ASSERT_TRUE(pump_until([] { return shown_tooltip().has_value(); }, 5s)) << "no tooltip came up";
  EXPECT_EQ(*shown_tooltip(), "Tunvexor — not connected");
  save_screen("tray-tooltip");

  // A new text replaces the shown one.
  ASSERT_TRUE(tray_->set_tooltip("Tunvexor — подключено: Germany"));
  EXPECT_TRUE(pump_until([] { return shown_tooltip() == "Tunvexor — подключено: Germany"; }, 5s))
      << shown_tooltip().value_or("(none)");
  EXPECT_FALSE(tray_->set_tooltip("bad \xff text"));
}

TEST_F(TrayTest, LeftClickReportsThePressAndTheReleaseAndOpensNoMenu) {
  ASSERT_NO_FATAL_FAILURE(make_tray());
  pointer_to_icon();
  ASSERT_EQ(xdotool("click 1"), 0);
  ASSERT_TRUE(pump_until([&] { return recorded_.events.size() >= 2; }));
  pump_for(400ms);
  ASSERT_EQ(recorded_.events.size(), 2u);
  EXPECT_EQ(recorded_.events[0].button, TrayButton::left);
  EXPECT_EQ(recorded_.events[0].state, TrayButtonState::down);
  EXPECT_EQ(recorded_.events[1].button, TrayButton::left);
  EXPECT_EQ(recorded_.events[1].state, TrayButtonState::up);
  EXPECT_EQ(recorded_.events[1].kind, TrayEvent::Kind::click);
  EXPECT_NEAR(recorded_.events[1].x, area_.x + area_.width / 2, 1.0);
  EXPECT_FALSE(gtk_widget_get_mapped(tray_->menu_widget()));
  EXPECT_TRUE(recorded_.items.empty());
}

TEST_F(TrayTest, RightClickOpensTheMenuAndAnItemReportsItsId) {
  ASSERT_NO_FATAL_FAILURE(make_tray());
  pointer_to_icon();
  ASSERT_EQ(xdotool("click 3"), 0);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(tray_->menu_widget()); })) << "the menu did not open";
  EXPECT_THAT(menu_texts(tray_->menu_widget()),
              ::testing::ElementsAre("Открыть Tunvexor", "Disconnect VPN", "---", "Quit"));
  pump_for(300ms);
  save_screen("tray-menu");
  ASSERT_FALSE(recorded_.events.empty());
  EXPECT_EQ(recorded_.events[0].button, TrayButton::right);

  // Second item by keyboard: Down twice from the unselected menu, then Return.
  ASSERT_EQ(xdotool("key Down Down Return"), 0);
  ASSERT_TRUE(pump_until([&] { return !recorded_.items.empty(); })) << "no item was reported";
  EXPECT_THAT(recorded_.items, ::testing::ElementsAre("disconnect"));
  EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_mapped(tray_->menu_widget()); }));
}

TEST_F(TrayTest, WithTheSwitchOnALeftClickOpensTheMenuAndANewMenuReplacesTheOld) {
  ASSERT_NO_FATAL_FAILURE(make_tray(/*menu_on_left_click=*/true));
  ASSERT_TRUE(tray_->set_menu({TrayMenuItem::item("show", "Open Tunvexor"), TrayMenuItem::item("quit", "Выход")}));
  pointer_to_icon();
  ASSERT_EQ(xdotool("click 1"), 0);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(tray_->menu_widget()); })) << "the menu did not open";
  EXPECT_THAT(menu_texts(tray_->menu_widget()), ::testing::ElementsAre("Open Tunvexor", "Выход"));
  ASSERT_EQ(xdotool("key Escape"), 0);
  EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_mapped(tray_->menu_widget()); }));
}

TEST_F(TrayTest, TheApplicationsMenuAndTooltipFollowTheLanguage) {
  client::testing::CommandHarness app_fixture;
  GtkThreadShell shell;
  client::AppHandle app = app_fixture.app();
  app.shell = &shell;
  *app.state->status.lock() = {.phase = client::VpnPhase::connected, .server_name = "Germany"};
  make_tray(false, client::build_tray_menu(app));
  shell.tray = tray_.get();
  on_event_ = [&](const TrayEvent& e) { client::on_tray_icon_event(app, e); };

  auto set_language = [&](const char* lang) {
    std::string answer;
    std::thread call([&] {
      answer = client::testing::invoke_and_wait(app, app_fixture.runtime.executor(), "set_language",
                                                json::OrderedJson{{"lang", lang}});
    });
    EXPECT_TRUE(pump_until([&] { return !answer.empty(); }));
    call.join();
    EXPECT_EQ(answer, "ok null");
  };
  auto open_menu = [&] {
    pointer_to_icon();
    ASSERT_EQ(xdotool("click 3"), 0);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(tray_->menu_widget()); })) << "the menu did not open";
  };
  auto close_menu = [&] {
    ASSERT_EQ(xdotool("key Escape"), 0);
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_mapped(tray_->menu_widget()); }));
  };

  open_menu();
  EXPECT_THAT(menu_texts(tray_->menu_widget()), ::testing::ElementsAre("Open Tunvexor", "Disconnect VPN", "---", "Quit"));
  close_menu();

  set_language("ru");
  open_menu();
  EXPECT_THAT(menu_texts(tray_->menu_widget()), ::testing::ElementsAre("Открыть Tunvexor", "Отключить VPN", "---", "Выход"));
  pump_for(300ms);
  save_screen("tray-menu-ru");
  close_menu();
  xdotool("mousemove 10 700");
  pump_for(300ms);
  pointer_to_icon();
  EXPECT_TRUE(pump_until([] { return shown_tooltip() == "Tunvexor — подключено: Germany"; }, 5s))
      << shown_tooltip().value_or("(none)");
  save_screen("tray-tooltip-ru");

  // The press does nothing, the release brings the window up, a right click does not.
  shell.clear();
  ASSERT_EQ(xdotool("click 1"), 0);
  ASSERT_TRUE(pump_until([&] { return shell.calls().size() >= 3; }));
  pump_for(300ms);
  EXPECT_THAT(shell.calls(), ::testing::ElementsAre("unminimize", "show", "focus"));
  EXPECT_FALSE(gtk_widget_get_mapped(tray_->menu_widget()));

  set_language("en");
  open_menu();
  EXPECT_THAT(menu_texts(tray_->menu_widget()), ::testing::ElementsAre("Open Tunvexor", "Disconnect VPN", "---", "Quit"));
  close_menu();
  EXPECT_FALSE(shell.off_main_use());
}

TEST(TrayMenuCheck, RefusesEmptyAndRepeatedIdsAndTextThatIsNotUtf8) {
  EXPECT_TRUE(check_tray_menu({TrayMenuItem::item("a", "A"), TrayMenuItem::separator_line(), TrayMenuItem::item("b", "")}));
  EXPECT_FALSE(check_tray_menu({TrayMenuItem::item("", "A")}));
  EXPECT_FALSE(check_tray_menu({TrayMenuItem::item("a", "A"), TrayMenuItem::item("a", "B")}));
  EXPECT_FALSE(check_tray_menu({TrayMenuItem::item("a", "\xc3")}));
}

}  // namespace
}  // namespace tvx::shell
