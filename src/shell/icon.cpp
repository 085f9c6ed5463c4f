// Decoding the compiled-in icon.
#include "shell/icon.hpp"

#include <gtk/gtk.h>

namespace tvx::shell {

GdkPixbuf* pixbuf_from_png(std::span<const std::uint8_t> bytes) {
  // Named, not sniffed: sniffing reads the MIME database, which the environment may hide.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace tvx::shell
