#include "shell/app_context.hpp"

#include <gtest/gtest.h>

namespace tvx::shell {
namespace {

TEST(AppContext, IdentityAndTheOneWindow) {
  const AppContext ctx = generate_context(builtin_assets());
  EXPECT_EQ(ctx.identity.product_name, "Tunvexor");
  EXPECT_EQ(ctx.identity.version, "1.1.15");
  EXPECT_EQ(ctx.identity.identifier, "com.tunvexor.client.service.v1");
  EXPECT_EQ(ctx.package.description, "Tunvexor - VPN client");
  EXPECT_EQ(ctx.package.short_name, "tunvexor");
  EXPECT_EQ(ctx.package.version.major, 1u);
  EXPECT_EQ(ctx.package.version.minor, 1u);
  EXPECT_EQ(ctx.package.version.patch, 15u);
  EXPECT_EQ(ctx.build.frontend_dist, "../dist");
  EXPECT_EQ(ctx.assets.data(), builtin_assets().data());

  ASSERT_EQ(ctx.windows.size(), 1u);
  const WindowConfig& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Tunvexor");
  EXPECT_EQ(w.start_page, "index.html");
  EXPECT_EQ(w.width, 400);
  EXPECT_EQ(w.height, 660);
  EXPECT_TRUE(w.centred);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.maximizable);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.minimizable && w.closable && w.visible && w.focused && w.shadow && w.drag_drop && w.scripts);
  EXPECT_FALSE(w.transparent || w.always_on_top || w.always_on_bottom || w.all_workspaces || w.skip_taskbar ||
               w.fullscreen || w.maximized || w.content_protected || w.incognito || w.zoom_hotkeys || w.extensions);
#ifndef TUNVEXOR_DEV_URL
  EXPECT_FALSE(ctx.build.dev_url);
  EXPECT_EQ(ctx.start_url(w), "tunvexor://app/index.html");
#endif
}

TEST(AppContext, GrantsServeOnlyOurOwnPagesInTheMainWindow) {
  const AppContext ctx = generate_context(builtin_assets());
  struct Case {
    std::string_view window, origin, permission;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "tunvexor://app", "window.minimize", true},
      {"main", "tunvexor://app", "window.hide", true},
      {"main", "tunvexor://app", "window.close", true},
      {"main", "tunvexor://app", "window.start_dragging", true},
      {"main", "tunvexor://app", "window.set_position", false},
      {"main", "tunvexor://app", "window.show", false},
      {"main", "tunvexor://app", "window.set_focus", false},
      {"main", "tunvexor://app", "opener.open_url", false},
      {"main", "http://127.0.0.1:1421", "window.minimize", false},
      {"main", "tunvexor://other", "window.minimize", false},
      {"main", "", "window.minimize", false},
      {"other", "tunvexor://app", "window.minimize", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ctx.allows(c.window, c.origin, c.permission), c.allowed) << c.window << " " << c.origin << " " << c.permission;
  }
}

TEST(AppContext, OriginsOfAddresses) {
  struct Case {
    std::string_view uri, origin;
  };
  const Case cases[] = {
      {"tunvexor://app/index.html", "tunvexor://app"},
      {"TUNVEXOR://app/", "tunvexor://app"},
      {"tunvexor://app", "tunvexor://app"},
      {"tunvexor://app?x", "tunvexor://app"},
      {"tunvexor://app.evil/", "tunvexor://app.evil"},
      {"http://127.0.0.1:1420/x", "http://127.0.0.1:1420"},
      {"file:///etc/passwd", ""},
      {"about:blank", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.uri), c.origin) << c.uri;
  const AppContext ctx = generate_context(builtin_assets());
  EXPECT_TRUE(ctx.is_own_origin("tunvexor://app"));
  EXPECT_FALSE(ctx.is_own_origin("tunvexor://app.evil"));
  EXPECT_FALSE(ctx.is_own_origin("http://127.0.0.1:1420"));
}

}  // namespace
}  // namespace tvx::shell
