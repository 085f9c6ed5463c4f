#pragma once
// The signature over an update manifest: Ed25519 over a five-line text, checked against the
// public key built into the program (set at build time; the private half never leaves the
// release signing machine).
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "protocol/manifest.hpp"

namespace tvx::service {

using UpdatePublicKey = std::array<std::uint8_t, 32>;

namespace detail {
consteval int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw "the update public key must be hexadecimal";  // stops the build
}
consteval UpdatePublicKey key_from_hex(std::string_view hex) {
  if (hex.size() != 64) throw "the update public key must be 64 hexadecimal digits";
  UpdatePublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(hex_digit(hex[2 * i]) * 16 + hex_digit(hex[2 * i + 1]));
  }
  return key;
}
}  // namespace detail

// From the build setting TUNVEXOR_UPDATE_PUBLIC_KEY (64 hexadecimal digits).
inline constexpr UpdatePublicKey UPDATE_PUBLIC_KEY = detail::key_from_hex(TUNVEXOR_UPDATE_PUBLIC_KEY);
inline constexpr std::string_view SIGNED_TEXT_TAG = "TUNVEXOR-UPDATE";

// The tag, the platform, the version as received, the lower-case digest and the decimal size,
// joined by line feeds (none after the last).
std::string signed_update_text(const protocol::Manifest& manifest);

// Version, digest, signature encoding, signature length and the signature itself, in that
// order; the first failure gives its text ("bad version", "bad hash", ...).
std::expected<void, std::string> verify_manifest(const protocol::Manifest& manifest, const UpdatePublicKey& key = UPDATE_PUBLIC_KEY);

}  // namespace tvx::service
