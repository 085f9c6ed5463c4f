#pragma once
// The window's and the tray's icon as compiled-in PNG bytes (generated at build time; empty when
// the build had no icon image).
#include <span>

namespace tvx::shell {

std::span<const unsigned char> builtin_window_icon_png();

}  // namespace tvx::shell
