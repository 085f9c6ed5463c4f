// Opening web addresses through GIO's default handler. GIO reads the handler's desktop entry and
// starts its program from an argument list, so the address never passes through a shell.
#include "shell/link_opener.hpp"

#include <gio/gio.h>

namespace tvx::shell {

std::expected<void, std::string> check_web_address(std::string_view address) {
  if (address.empty()) return std::unexpected("the address is empty");
  for (unsigned char c : address) {
    if (c <= 0x20 || c >= 0x7f) return std::unexpected("the address holds a blank, control or non-ASCII character");
  }
  const std::string text(address);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    std::string reason = std::string("the address is not valid: ") + error->message;
    g_error_free(error);
    return std::unexpected(reason);
  }
  const std::string scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool has_host = host && *host;
  g_uri_unref(uri);
  if (scheme != "http" && scheme != "https") {
    return std::unexpected("only http and https addresses are opened, not \"" + scheme + ":\"");
  }
  if (!has_host) return std::unexpected("the address has no host");
  return {};
}

std::expected<void, std::string> open_web_address(std::string_view address) {
  if (auto ok = check_web_address(address); !ok) return ok;
  const std::string text(address);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string reason = error ? error->message : "no program opens web addresses";
    if (error) g_error_free(error);
    return std::unexpected(reason);
  }
  return {};
}

}  // namespace tvx::shell
