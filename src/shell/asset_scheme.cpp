// Serving the asset table through our own URI scheme.
#include "shell/asset_scheme.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace tvx::shell {

namespace {

void fail(WebKitURISchemeRequest* request, const std::string& why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer user) {
  const auto& context = *static_cast<const AppContext*>(user);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // Only the one host of our origin; nothing but reads.
  if (!uri || origin_of(uri) != kOrigin || (method && std::string_view(method) != "GET")) {
    fail(request, "not found");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = resolve_asset(context.assets, path ? path : "/");
  if (!asset) {
    fail(request, "not found");
    return;
  }
  auto body = decompress(*asset);
  if (!body) {
    fail(request, body.error());
    return;
  }
  auto* owned = new std::string(std::move(*body));
  const auto size = static_cast<gint64>(owned->size());
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  const std::string type(asset->content_type);
  const std::string mime = type.substr(0, type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", context.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

WebKitWebContext* make_web_context(const AppContext& context, bool automation) {
  WebKitWebContext* web = webkit_web_context_new();
  // Before any view exists, or the driver's session request waits for ever.
  if (automation) webkit_web_context_set_automation_allowed(web, TRUE);
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), serve, const_cast<AppContext*>(&context), nullptr);
  // A secure context: web storage and the clipboard work as on https.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // The page's module script is a CORS request to its own origin.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return web;
}

}  // namespace tvx::shell
