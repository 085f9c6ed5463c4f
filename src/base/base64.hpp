#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding).
#include <optional>
#include <string>
#include <string_view>

namespace tvx::base64 {

std::string encode(std::string_view bytes);

// Strict: only the standard alphabet, length a multiple of four, padding only at the end and
// only as much as needed, unused bits zero, no white space. Anything else gives nothing.
std::optional<std::string> decode(std::string_view text);

}  // namespace tvx::base64
