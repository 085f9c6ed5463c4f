#pragma once
// The product icon compiled into the executable: the window's default icon and the tray's image
// (what the Windows build keeps as icon resource 32512).
#include <cstdint>
#include <span>

typedef struct _GdkPixbuf GdkPixbuf;

namespace tvx::shell {

// The icon as PNG bytes (256 x 256), generated from icons/png at build time.
std::span<const std::uint8_t> app_icon_png();

// Decodes PNG bytes; a new reference, or null when they do not decode. Any thread: it touches
// no widget.
GdkPixbuf* pixbuf_from_png(std::span<const std::uint8_t> bytes);

}  // namespace tvx::shell
