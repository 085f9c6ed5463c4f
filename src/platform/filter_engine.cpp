/*
 * Classifies filter layers by address family and direction, and turns layers and object keys into
 * text.
 */
#include "platform/filter_engine.hpp"

#include <cstdio>


namespace tvx::platform {

bool is_ipv6_layer(FilterLayer layer) {
  return layer == FilterLayer::AleAuthConnectV6 || layer == FilterLayer::AleAuthRecvAcceptV6;
}

bool is_connect_layer(FilterLayer layer) {
  return layer == FilterLayer::AleAuthConnectV4 || layer == FilterLayer::AleAuthConnectV6;
}

std::string_view layer_name(FilterLayer layer) {
  switch (layer) {
    case FilterLayer::AleAuthConnectV4: return "ALE_AUTH_CONNECT_V4";
    case FilterLayer::AleAuthRecvAcceptV4: return "ALE_AUTH_RECV_ACCEPT_V4";
    case FilterLayer::AleAuthConnectV6: return "ALE_AUTH_CONNECT_V6";
    case FilterLayer::AleAuthRecvAcceptV6: return "ALE_AUTH_RECV_ACCEPT_V6";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "?";
}

std::string guid_text(const Guid& g) {
  const auto& b = g.bytes;
  // 32 hex digits, 4 hyphens and 2 braces make 38 characters, plus the terminating null.
  char out[39];
  std::snprintf(out, sizeof out,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return out;
}

}  // namespace tvx::platform
