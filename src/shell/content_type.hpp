#pragma once
// The content type an asset is served with, by its file name's extension; shared by the build-time
// asset embedder and the tests. None for an extension the page has no business shipping.
#include <optional>
#include <string_view>

namespace tvx::shell {

inline std::optional<std::string_view> content_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::nullopt;
  const std::string_view ext = path.substr(dot + 1);
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"json", "application/json"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},
  };
  for (const auto& e : kTypes) {
    if (e.ext == ext) return e.type;
  }
  return std::nullopt;
}

}  // namespace tvx::shell
