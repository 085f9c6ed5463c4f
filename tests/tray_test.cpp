// The tray icon on a real X server. As an XEmbed icon with a real XEmbed tray host: it is
// embedded and shows the product image, its tooltip appears under the pointer, a left click
// reports its release and opens no menu, and the right button opens the menu whose items report
// their ids; the application's menu and tooltip follow a change of language, and a left release
// brings the window up. As a StatusNotifierItem on a private session bus, with a stand-in
// watcher and with Debian's xfce4-panel: it registers, its tooltip, menu and Activate work in
// both languages, it moves between the protocols as a watcher comes and goes, and the
// application's window comes back from it and its Quit ends the application with 0, under X11
// and under Wayland (weston's headless compositor).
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

#include <gio/gio.h>
#include <sys/wait.h>

#include <sstream>

#include "client/commands/commands_testing.hpp"
#include "client/commands/tray_menu.hpp"
#include "client/vpn_status.hpp"
#include "platform/process.hpp"
#include "shell/icon.hpp"
#include "shell/tray.hpp"
#include "shell/tray_xembed.hpp"
#include "support/desktop.hpp"
#include "support/netns.hpp"
#include "support/sni_host.hpp"
#include "support/webdriver.hpp"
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

// Runs set_language on the runtime while this thread's loop serves the tray.
void set_language(client::testing::CommandHarness& fixture, const client::AppHandle& app, const char* lang) {
  std::string answer;
  std::thread call([&] {
    answer = client::testing::invoke_and_wait(app, fixture.runtime.executor(), "set_language",
                                              json::OrderedJson{{"lang", lang}});
  });
  EXPECT_TRUE(pump_until([&] { return !answer.empty(); }));
  call.join();
  EXPECT_EQ(answer, "ok null");
}

// The recording shell with the real tray, whose main thread is the test's: work from other
// threads waits until the test's loop runs it.
struct GtkThreadShell : client::testing::RecordingShell {
  client::TrayIcon* tray = nullptr;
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

  set_language(app_fixture, app, "ru");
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

  set_language(app_fixture, app, "en");
  open_menu();
  EXPECT_THAT(menu_texts(tray_->menu_widget()), ::testing::ElementsAre("Open Tunvexor", "Disconnect VPN", "---", "Quit"));
  close_menu();
  EXPECT_FALSE(shell.off_main_use());
}

// The teal of the shield: green and blue well above red.
bool is_teal(int r, int g, int b) { return g > r + 60 && b > r + 30; }

// A desktop with a session bus of its own, for the StatusNotifierItem.
class StatusNotifierTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus started on the private bus
    ::setenv("DISPLAY", x_.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << x_.display();
    app_ = fixture_.app();
    app_.shell = &shell_;
  }

  // The application's tray as setup_app makes it; menu items are recorded.
  void make_tray() {
    TrayOptions options;
    options.tooltip = client::tray_tooltip_text(app_, client::VpnStatus{});
    options.menu = client::build_tray_menu(app_);
    options.icon_png = app_icon_png();
    // The bus's calls must reach the application on the main loop's thread.
    options.on_event = [this](const TrayEvent& e) {
      EXPECT_EQ(std::this_thread::get_id(), main_thread_);
      client::on_tray_icon_event(app_, e);
    };
    options.on_menu_item = [this](std::string_view id) {
      EXPECT_EQ(std::this_thread::get_id(), main_thread_);
      items_.emplace_back(id);
    };
    auto tray = Tray::create(std::move(options));
    ASSERT_TRUE(tray) << tray.error();
    tray_ = std::move(*tray);
    shell_.tray = tray_.get();
  }

  test::PrivateXdgFolders xdg_;
  test::XServer x_;
  std::unique_ptr<test::SessionBus> bus_ = std::make_unique<test::SessionBus>();
  client::testing::CommandHarness fixture_;
  GtkThreadShell shell_;
  client::AppHandle app_;
  std::unique_ptr<Tray> tray_;
  std::vector<std::string> items_;
  const std::thread::id main_thread_ = std::this_thread::get_id();
};

TEST_F(StatusNotifierTrayTest, RegistersAndServesTooltipMenuImageAndActivateInBothLanguages) {
  auto host = test::SniHost::start();
  ASSERT_TRUE(host) << host.error();
  ASSERT_NO_FATAL_FAILURE(make_tray());
  auto item = (*host)->wait_for_item();
  ASSERT_TRUE(item) << item.error();
  EXPECT_TRUE(item->starts_with("org.kde.StatusNotifierItem-")) << *item;
  EXPECT_EQ(tray_->protocol(), Tray::Protocol::status_notifier);
  EXPECT_TRUE(pump_until([&] { return tray_->reaches_user(); }));
  EXPECT_EQ(tray_->xembed(), nullptr) << "one icon only, on the protocol the desktop has";

  EXPECT_EQ((*host)->tooltip(*item).value_or("?"), "Tunvexor — not connected");
  EXPECT_THAT((*host)->menu_labels(*item).value_or(std::vector<std::string>{}),
              ::testing::ElementsAre("Open Tunvexor", "Disconnect VPN", "---", "Quit"));
  // A left click is Activate, never the menu.
  auto is_menu = (*host)->property(*item, "ItemIsMenu");
  ASSERT_TRUE(is_menu) << is_menu.error();
  EXPECT_FALSE(g_variant_get_boolean(*is_menu));
  g_variant_unref(*is_menu);

  // The product image at the panel sizes, ARGB in network order: the shield's middle is teal.
  auto pixmaps = (*host)->property(*item, "IconPixmap");
  ASSERT_TRUE(pixmaps) << pixmaps.error();
  std::vector<int> sizes;
  for (gsize i = 0; i < g_variant_n_children(*pixmaps); ++i) {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(*pixmaps, i, "(ii@ay)", &w, &h, &bytes);
    gsize n = 0;
    const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
    EXPECT_EQ(n, static_cast<gsize>(w) * static_cast<gsize>(h) * 4) << w;
    const guint8* mid = argb + (static_cast<std::size_t>(h / 3) * static_cast<std::size_t>(w) + static_cast<std::size_t>(w / 2)) * 4;
    EXPECT_EQ(mid[0], 255) << "opaque at " << w;
    EXPECT_TRUE(is_teal(mid[1], mid[2], mid[3])) << w << ": " << int(mid[1]) << "," << int(mid[2]) << "," << int(mid[3]);
    sizes.push_back(w);
    g_variant_unref(bytes);
  }
  g_variant_unref(*pixmaps);
  EXPECT_THAT(sizes, ::testing::ElementsAre(16, 22, 24, 32, 48, 64));

  // A connect's broadcast, then a switch to Russian.
  const client::VpnStatus connected{.phase = client::VpnPhase::connected, .server_name = "Germany"};
  *app_.state->status.lock() = connected;
  client::broadcast_status(app_, connected);
  EXPECT_EQ((*host)->tooltip(*item).value_or("?"), "Tunvexor — connected: Germany");
  set_language(fixture_, app_, "ru");
  EXPECT_EQ((*host)->tooltip(*item).value_or("?"), "Tunvexor — подключено: Germany");
  EXPECT_THAT((*host)->menu_labels(*item).value_or(std::vector<std::string>{}),
              ::testing::ElementsAre("Открыть Tunvexor", "Отключить VPN", "---", "Выход"));

  // Activate brings the window up, on the main thread; a menu click reports its item's id.
  shell_.clear();
  ASSERT_TRUE((*host)->activate(*item));
  EXPECT_THAT(shell_.calls(), ::testing::ElementsAre("unminimize", "show", "focus"));
  ASSERT_TRUE((*host)->click_menu(*item, "Отключить VPN"));
  EXPECT_TRUE(pump_until([&] { return !items_.empty(); }));
  EXPECT_THAT(items_, ::testing::ElementsAre("disconnect"));

  set_language(fixture_, app_, "en");
  EXPECT_THAT((*host)->menu_labels(*item).value_or(std::vector<std::string>{}),
              ::testing::ElementsAre("Open Tunvexor", "Disconnect VPN", "---", "Quit"));
  EXPECT_EQ((*host)->tooltip(*item).value_or("?"), "Tunvexor — connected: Germany");
  EXPECT_FALSE(shell_.off_main_use());
}

TEST_F(StatusNotifierTrayTest, MovesToTheProtocolThereIsAsHostsComeAndGo) {
  // Neither host: offered as an XEmbed icon that nobody shows.
  ASSERT_NO_FATAL_FAILURE(make_tray());
  ASSERT_TRUE(pump_until([&] { return tray_->protocol() == Tray::Protocol::xembed; }));
  pump_until([] { return false; }, 500ms);
  EXPECT_FALSE(tray_->reaches_user());

  // An XEmbed tray comes: it embeds the icon.
  auto trayer = std::make_unique<test::TrayHost>(x_.display());
  EXPECT_TRUE(pump_until([&] { return tray_->reaches_user(); })) << trayer->output();
  ASSERT_TRUE(tray_->set_tooltip("Tunvexor — connecting…"));

  // A watcher comes (a panel started): the icon moves there, with the tooltip it has now.
  auto host = test::SniHost::start();
  ASSERT_TRUE(host) << host.error();
  auto item = (*host)->wait_for_item();
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(tray_->protocol(), Tray::Protocol::status_notifier);
  EXPECT_EQ(tray_->xembed(), nullptr);
  EXPECT_EQ((*host)->tooltip(*item).value_or("?"), "Tunvexor — connecting…");

  // It goes (the panel quit): back to the XEmbed tray; a new watcher gets the item again.
  host->reset();
  ASSERT_TRUE(pump_until([&] { return tray_->protocol() == Tray::Protocol::xembed; }));
  EXPECT_TRUE(pump_until([&] { return tray_->reaches_user(); }));
  auto again = test::SniHost::start();
  ASSERT_TRUE(again) << again.error();
  auto item2 = (*again)->wait_for_item();
  ASSERT_TRUE(item2) << item2.error();
  EXPECT_TRUE(pump_until([&] { return tray_->reaches_user() && tray_->protocol() == Tray::Protocol::status_notifier; }));
  EXPECT_THAT((*again)->menu_labels(*item2).value_or(std::vector<std::string>{}),
              ::testing::ElementsAre("Open Tunvexor", "Disconnect VPN", "---", "Quit"));

  // The session bus itself goes: the icon falls back to the XEmbed tray and the process lives on.
  again->reset();
  bus_.reset();
  EXPECT_TRUE(pump_until([&] { return tray_->protocol() == Tray::Protocol::xembed && tray_->reaches_user(); }));
  pump_until([] { return false; }, 1s);
  EXPECT_EQ(tray_->protocol(), Tray::Protocol::xembed);
}

// The application itself, started as a user starts it, on a desktop with a window manager and
// a private session bus.
class TrayApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DISPLAY", x_.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << x_.display();
    wm_ = std::make_unique<test::WindowManager>(x_.display());
  }
  void TearDown() override {
    if (app_ && app_->running()) {
      app_->terminate();
      app_->wait_for(5s);
    }
  }

  void start_app() {
    auto app = platform::spawn_process({.program = TVX_EXE, .args = {}, .work_dir = xdg_.root(), .null_stderr = true});
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }

  // The application's visible 400 x 660 window, or "".
  std::string visible_window() const {
    std::istringstream ids(test::sh_output("xdotool search --onlyvisible --pid " + std::to_string(app_->pid()) +
                                           " --name '^Tunvexor$' 2>/dev/null"));
    for (std::string id; ids >> id;) {
      if (test::sh_output("xdotool getwindowgeometry " + id).find("Geometry: 400x660") != std::string::npos) return id;
    }
    return {};
  }
  std::string wait_for_window(bool visible) const {
    std::string w;
    pump_until([&] { return (w = visible_window()).empty() != visible; }, 10s);
    return w;
  }
  // Alt+F4 through the window manager's binding, as a person closes it; true once the window is
  // no longer shown. Again when the key reached another window (the panel still taking focus).
  bool close_with_alt_f4(const std::string& w) const {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (xdotool("windowactivate --sync " + w + " key --clearmodifiers alt+F4") != 0) continue;
      std::string shown = w;
      pump_until([&] { return (shown = visible_window()).empty(); }, 3s);
      if (shown.empty()) return true;
    }
    return false;
  }
  // Exits within 20 s with code 0.
  void expect_exit_zero() {
    const auto status = app_->wait_for(20s);
    ASSERT_TRUE(status) << "the application did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }

  test::PrivateXdgFolders xdg_;
  test::XServer x_;
  test::SessionBus bus_;
  std::unique_ptr<test::WindowManager> wm_;
  std::optional<platform::ChildProcess> app_;
};

TEST_F(TrayApplicationTest, CloseHidesActivateBringsTheWindowBackAndQuitEndsWithZero) {
  auto host = test::SniHost::start();
  ASSERT_TRUE(host) << host.error();
  ASSERT_NO_FATAL_FAILURE(start_app());
  auto item = (*host)->wait_for_item(30s);
  ASSERT_TRUE(item) << item.error();
  const std::string w = wait_for_window(true);
  ASSERT_FALSE(w.empty());

  // Alt+F4 through the window manager: hidden (withdrawn), the application lives on.
  ASSERT_TRUE(close_with_alt_f4(w));
  // Withdrawn: the window manager drops the state (or says Withdrawn), never Iconic.
  const std::string state = test::sh_output("xprop -id " + w + " WM_STATE");
  EXPECT_EQ(state.find("Iconic"), std::string::npos) << state;
  EXPECT_TRUE(app_->running());

  ASSERT_TRUE((*host)->activate(*item));
  EXPECT_EQ(wait_for_window(true), w);

  ASSERT_TRUE((*host)->click_menu(*item, "Quit"));
  expect_exit_zero();
}

// Debian's xfce4-panel hosts the item in its notification area: a screenshot shows the shield.
TEST_F(TrayApplicationTest, XfcePanelShowsTheIconTooltipAndMenuAndItsClickBringsTheWindowBack) {
  test::PanelHost panel(xdg_.config_home());
  auto panel_side = test::SniHost::start(/*watcher=*/false);
  ASSERT_TRUE(panel_side) << panel_side.error();
  ASSERT_TRUE(pump_until([&] { return test::sh("dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                                               "org.freedesktop.DBus.GetNameOwner string:org.kde.StatusNotifierWatcher "
                                               ">/dev/null 2>&1") == 0; }, 20s))
      << "the panel's watcher did not come up: " << panel.output();
  ASSERT_NO_FATAL_FAILURE(start_app());

  // The panel's watcher lists the item once it took it.
  std::string item;
  pump_until(
      [&] {
        auto reply = (*panel_side)->call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                         "org.freedesktop.DBus.Properties", "Get",
                                         g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"));
        if (!reply) return false;
        GVariant* list = nullptr;
        g_variant_get(*reply, "(v)", &list);
        if (g_variant_n_children(list) > 0) {
          const gchar* first = nullptr;
          g_variant_get_child(list, 0, "&s", &first);
          item = first;
        }
        g_variant_unref(list);
        g_variant_unref(*reply);
        return !item.empty();
      },
      30s);
  ASSERT_FALSE(item.empty()) << "the panel did not take the item: " << panel.output();

  // The panel draws it in its strip at the top: look for the shield's teal there.
  int teal = 0, sum_x = 0, sum_y = 0;
  pump_until(
      [&] {
        teal = sum_x = sum_y = 0;
        GdkPixbuf* strip = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0, 1024, 32);
        const int stride = gdk_pixbuf_get_rowstride(strip), channels = gdk_pixbuf_get_n_channels(strip);
        const guchar* px = gdk_pixbuf_read_pixels(strip);
        for (int y = 0; y < 32; ++y) {
          for (int x = 0; x < 1024; ++x) {
            const guchar* p = px + y * stride + x * channels;
            if (is_teal(p[0], p[1], p[2])) {
              ++teal;
              sum_x += x;
              sum_y += y;
            }
          }
        }
        g_object_unref(strip);
        return teal >= 20;
      },
      10s);
  auto shot = test::save_screen("tray-xfce-panel");
  EXPECT_TRUE(shot) << shot.error();
  ASSERT_GE(teal, 20) << "no icon in the panel: " << panel.output();
  const std::string icon_at = std::to_string(sum_x / teal) + " " + std::to_string(sum_y / teal);

  // Closed, the window is hidden; a real left click on the panel's icon brings it back.
  const std::string w = wait_for_window(true);
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(close_with_alt_f4(w));
  ASSERT_EQ(xdotool("mousemove " + icon_at + " click 1"), 0);
  EXPECT_EQ(wait_for_window(true), w);

  // The right button opens the panel's rendering of the item's menu: what a person sees.
  ASSERT_EQ(xdotool("mousemove " + icon_at + " click 3"), 0);
  pump_until([] { return false; }, 1s);
  auto menu_shot = test::save_screen("tray-xfce-panel-menu");
  EXPECT_TRUE(menu_shot) << menu_shot.error();
  ASSERT_EQ(xdotool("key Escape"), 0);
  // The pointer resting on the icon: the panel shows the item's tooltip.
  ASSERT_EQ(xdotool("mousemove 600 400 mousemove " + icon_at), 0);
  pump_until([] { return false; }, 1500ms);
  auto tooltip_shot = test::save_screen("tray-xfce-panel-tooltip");
  EXPECT_TRUE(tooltip_shot) << tooltip_shot.error();

  const std::string service = item.substr(0, item.find('/'));
  ASSERT_TRUE((*panel_side)->click_menu(service, "Quit"));
  expect_exit_zero();
}

// The application in a Wayland session (weston's headless compositor, no X display at all): the
// window opens, its page answers a command, and the tray registers as a StatusNotifierItem,
// the one tray protocol a Wayland desktop has.
TEST(WaylandSession, WindowOpensThePageAnswersAndTheTrayRegisters) {
  if (!test::kAutomationBuilt) GTEST_SKIP() << test::kNoAutomation;
  ::setenv("NO_AT_BRIDGE", "1", 1);
  test::PrivateXdgFolders xdg;
  test::SessionBus bus;
  test::WaylandCompositor weston;
  ::unsetenv("DISPLAY");
  ::setenv("WAYLAND_DISPLAY", weston.display().c_str(), 1);
  ::setenv("GDK_BACKEND", "wayland", 1);
  auto host = test::SniHost::start();
  ASSERT_TRUE(host) << host.error();

  auto driver = test::WebDriver::start(TVX_EXE, {"--automation"});
  ASSERT_TRUE(driver) << driver.error() << "\n" << weston.output();
  ASSERT_TRUE((*driver)->wait_until("return document.querySelectorAll('.titlebar button').length === 4"))
      << (*driver)->output();
  auto answer = (*driver)->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__TUNVEXOR__.invoke('set_language', {lang: 'ru'}).then(v => done({ok: v}), e => done({err: e}));");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"ok":null})");

  auto item = (*host)->wait_for_item(30s);
  ASSERT_TRUE(item) << item.error() << "\n" << (*driver)->output();
  EXPECT_TRUE(pump_until([&] { return (*host)->tooltip(*item).value_or("") == "Tunvexor — не подключено"; }))
      << (*host)->tooltip(*item).value_or("?");
  EXPECT_THAT((*host)->menu_labels(*item).value_or(std::vector<std::string>{}),
              ::testing::ElementsAre("Открыть Tunvexor", "Отключить VPN", "---", "Выход"));
  // No screenshot here: WebKit's snapshot never completes under the headless compositor.

  // The watcher goes (the panel quit): Wayland has no XEmbed tray to fall back to; the
  // application goes on and its page still answers.
  host->reset();
  pump_until([] { return false; }, 500ms);
  auto again = (*driver)->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__TUNVEXOR__.invoke('set_language', {lang: 'en'}).then(v => done({ok: v}), e => done({err: e}));");
  ASSERT_TRUE(again) << again.error() << "\n" << (*driver)->output();
  EXPECT_EQ(again->dump(), R"({"ok":null})");
}

TEST(TrayMenuCheck, RefusesEmptyAndRepeatedIdsAndTextThatIsNotUtf8) {
  EXPECT_TRUE(check_tray_menu({TrayMenuItem::item("a", "A"), TrayMenuItem::separator_line(), TrayMenuItem::item("b", "")}));
  EXPECT_FALSE(check_tray_menu({TrayMenuItem::item("", "A")}));
  EXPECT_FALSE(check_tray_menu({TrayMenuItem::item("a", "A"), TrayMenuItem::item("a", "B")}));
  EXPECT_FALSE(check_tray_menu({TrayMenuItem::item("a", "\xc3")}));
}

}  // namespace
}  // namespace tvx::shell
