#pragma once
// The application's configuration, fixed at build time: identity, the one window, the page's
// content security policy, where the page comes from, the compiled-in assets, the window icon and
// the grants of the shell's own operations to the page.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace tvx::shell {

// Our own URI scheme; the page's origin is "tunvexor://app".
inline constexpr std::string_view kScheme = "tunvexor";
inline constexpr std::string_view kOrigin = "tunvexor://app";

struct Identity {
  std::string product_name = "Tunvexor";
  std::string version = "1.1.15";
  std::string identifier = "com.tunvexor.client.service.v1";
};

struct SemanticVersion {
  unsigned major = 1, minor = 1, patch = 15;
};

struct PackageInfo {
  std::string name = "Tunvexor";
  SemanticVersion version{};
  std::string description = "Tunvexor - VPN client";
  std::string short_name = "tunvexor";
};

struct BuildLocations {
  // Where a development build loads the page from; never set in other builds.
  std::optional<std::string> dev_url;
  std::string frontend_dist = "../dist";
};

struct WindowConfig {
  std::string label = "main";
  std::string title = "Tunvexor";
  std::string start_page = "index.html";
  int width = 400, height = 660;  // inner size in logical pixels
  bool centred = true;
  bool resizable = false;
  bool maximizable = false;
  bool decorations = false;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focused = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool all_workspaces = false;
  bool skip_taskbar = false;
  bool fullscreen = false;
  bool maximized = false;
  bool content_protected = false;
  bool drag_drop = true;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool extensions = false;
  bool scripts = true;
};

// One grant: the shell operations that pages of the allowed origins in that window may call.
struct Grant {
  std::string window;
  std::vector<std::string> origins;
  std::vector<std::string> permissions;
};

// The window operations the page's own title bar needs, as named in the grants.
inline constexpr std::string_view kMinimize = "window.minimize";
inline constexpr std::string_view kHide = "window.hide";
inline constexpr std::string_view kClose = "window.close";
inline constexpr std::string_view kStartDragging = "window.start_dragging";

struct PixbufDeleter {
  void operator()(GdkPixbuf* p) const;
};

struct AppContext {
  Identity identity;
  BuildLocations build;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::vector<std::string> bundle_icons;
  std::span<const Asset> assets;
  // The window's and the tray's icon; none when the compiled-in image cannot be loaded.
  std::shared_ptr<GdkPixbuf> window_icon;
  PackageInfo package;
  std::vector<Grant> grants;

  // Whether a page of `origin` in window `label` may call the shell operation `permission`.
  bool allows(std::string_view label, std::string_view origin, std::string_view permission) const;
  // Whether `origin` is one of the application's own (its scheme, or the development server).
  bool is_own_origin(std::string_view origin) const;
  // The address of the start page of a window.
  std::string start_url(const WindowConfig& window) const;
};

// The policy of every page served from the asset table; the development server only when given.
std::string content_security_policy(const std::optional<std::string>& dev_url);

// The origin ("scheme://host[:port]") of an absolute address; empty when it has none.
std::string origin_of(std::string_view uri);

// Builds the record around the asset table; its only side effect is loading the window icon.
AppContext generate_context(std::span<const Asset> assets);

}  // namespace tvx::shell
