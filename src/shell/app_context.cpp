// The generated application configuration.
#include "shell/app_context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

#include "shell/icon.hpp"

namespace tvx::shell {

// A shared_ptr built from a null pointer and a deleter still calls that deleter, so null has to be
// handled here for the case that no icon could be loaded.
void PixbufDeleter::operator()(GdkPixbuf* p) const {
  if (p) g_object_unref(p);
}

std::string content_security_policy(const std::optional<std::string>& dev_url) {
  // Scripts, connections and every other fetch only from our own scheme: the page cannot reach
  // any outside address; every network access runs in native commands.
  std::string sources = "'self' tunvexor:";
  if (dev_url) {
    const std::string origin = origin_of(*dev_url);
    std::string socket = origin;
    if (socket.starts_with("http")) socket.replace(0, 4, "ws");
    sources += " " + origin + " " + socket;
  }
  // A directive for one kind replaces default-src for that kind and does not add to it, so images
  // and styles have to name 'self' again.
  return "default-src " + sources +
         "; img-src 'self' data:"
         "; style-src 'self' 'unsafe-inline'"
         "; object-src 'none'; base-uri 'none'";
}

std::string origin_of(std::string_view uri) {
  const auto colon = uri.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  const auto end = uri.find_first_of("/?#", colon + 3);
  std::string origin(uri.substr(0, end));
  std::transform(origin.begin(), origin.begin() + static_cast<std::ptrdiff_t>(colon), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin.size() > colon + 3 ? origin : std::string{};
}

bool AppContext::is_own_origin(std::string_view origin) const {
  if (origin == kOrigin) return true;
  return build.dev_url && origin == origin_of(*build.dev_url);
}

// Window, origin and permission must all be found in the same grant; matches spread over several
// grants do not add up. The comparison is exact.
bool AppContext::allows(std::string_view label, std::string_view origin, std::string_view permission) const {
  return std::any_of(grants.begin(), grants.end(), [&](const Grant& g) {
    return g.window == label && std::find(g.origins.begin(), g.origins.end(), origin) != g.origins.end() &&
           std::find(g.permissions.begin(), g.permissions.end(), permission) != g.permissions.end();
  });
}

std::string AppContext::start_url(const WindowConfig& window) const {
  // A development address is used whole, and the window's start page is then ignored.
  if (build.dev_url) return *build.dev_url;
  return std::string(kOrigin) + "/" + window.start_page;
}

namespace {

std::shared_ptr<GdkPixbuf> load_window_icon() {
  return std::shared_ptr<GdkPixbuf>(pixbuf_from_png(app_icon_png()), PixbufDeleter{});
}

}  // namespace

AppContext generate_context(std::span<const Asset> assets) {
  AppContext ctx;
#ifdef TUNVEXOR_DEV_URL
  // Set first, because both the content policy and the grant below are derived from it.
  ctx.build.dev_url = TUNVEXOR_DEV_URL;
#endif
  ctx.windows.push_back(WindowConfig{});
  ctx.content_security_policy = content_security_policy(ctx.build.dev_url);
  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
  ctx.assets = assets;
  ctx.window_icon = load_window_icon();

  Grant grant;
  grant.window = "main";
  grant.origins = {std::string(kOrigin)};
  // Reduced to its origin because allows() compares whole strings, and an address with a path
  // would never match.
  if (ctx.build.dev_url) grant.origins.push_back(origin_of(*ctx.build.dev_url));
  // The default sets of the shell's facilities, then the four window actions of the title bar.
  grant.permissions = {"app.default",       "event.default", "image.default", "menu.default",
                       "path.default",      "resources.default", "tray.default", "webview.default",
                       "window.default",    std::string(kMinimize), std::string(kHide), std::string(kClose),
                       std::string(kStartDragging)};
  ctx.grants.push_back(std::move(grant));
  return ctx;
}

}  // namespace tvx::shell
