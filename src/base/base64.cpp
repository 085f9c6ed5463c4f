/*
 * Encoding goes through OpenSSL; decoding works by table on groups of four characters, so that it
 * can refuse text that encode would not produce.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>
#include <openssl/evp.h>

namespace tvx::base64 {
namespace {

constexpr std::array<std::int8_t, 256> decode_table() {
  std::array<std::int8_t, 256> t{};
  // -1 marks a byte outside the alphabet, "=" included; 0 cannot, being the value of "A".
  t.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = decode_table();

}  // namespace

std::string encode(std::string_view bytes) {
  // One byte gives 4 characters, four bytes give 8. EVP_EncodeBlock also writes a NUL, which lands
  // on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may be short; a "=" anywhere else is looked up and refused.
    const std::size_t used = last ? 4 - pad : 4;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      std::int8_t v = 0;
      if (j < used) {
        v = kDecode[static_cast<unsigned char>(text[i + j])];
        if (v < 0) return std::nullopt;
      }
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    // "Zg==" holds 25 and 32, so the group is 0x660000: "f" and no bits left over. "Zh==" leaves
    // 0x1000 and fails below.
    out.push_back(static_cast<char>(group >> 16));
    if (used > 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (used > 3) out.push_back(static_cast<char>(group & 0xff));
    // Bits that the padding leaves unused must be zero: one byte string, one text.
    if ((used == 2 && (group & 0xffff)) || (used == 3 && (group & 0xff))) return std::nullopt;
  }
  return out;
}

}  // namespace tvx::base64
