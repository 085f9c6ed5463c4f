#pragma once
// Strict Base64 (RFC 4648, standard alphabet): what decodes here has exactly one encoding.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tvx::base64 {

// Refuses a length that is not a multiple of 4 (padding is required), any character outside
// the alphabet (white space included), "=" anywhere but the last one or two places, and
// unused bits of the last character that are not zero.
std::expected<std::vector<std::uint8_t>, std::string> decode_strict(std::string_view text);

std::string encode(const std::uint8_t* data, std::size_t size);

}  // namespace tvx::base64
