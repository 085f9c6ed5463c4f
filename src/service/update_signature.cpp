/*
 * Checks that an update manifest was signed with the holder's Ed25519 key. The manifest's fields
 * are checked for form first, then rebuilt into one text, and the decoded signature is verified
 * over exactly those bytes; the first failure is returned as a short reason.
 */
#include "service/update_signature.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace tvx::service {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ed25519_verify(const UpdatePublicKey& key, const std::string& signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest is null because Ed25519 hashes the message itself; OpenSSL refuses one here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

// The signer must produce the same bytes: five lines joined by '\n', none after the size.
// Lowercasing lets a hash written "AB..." match a signature made over "ab...".
std::string signed_update_text(const protocol::Manifest& m) {
  std::string out(SIGNED_TEXT_TAG);
  out += '\n';
  out += protocol::PLATFORM_NAME;
  out += '\n';
  out += m.version;
  out += '\n';
  out += text::to_lower_ascii(m.sha256);
  out += '\n';
  out += std::to_string(m.size);
  return out;
}

std::expected<void, std::string> verify_manifest(const protocol::Manifest& m, const UpdatePublicKey& key) {
  // Only digits and dots pass, so a version cannot bring in a newline and shift the signed lines.
  if (m.version.size() > 20 ||
      !std::all_of(m.version.begin(), m.version.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    return std::unexpected("bad version");
  }
  if (m.sha256.size() != 64 || !std::all_of(m.sha256.begin(), m.sha256.end(), is_hex)) {
    return std::unexpected("bad hash");
  }
  auto signature = base64::decode(text::trim(m.signature));
  if (!signature) return std::unexpected("bad signature encoding");
  if (signature->size() != 64) return std::unexpected("bad signature");
  if (!ed25519_verify(key, *signature, signed_update_text(m))) return std::unexpected("signature does not match");
  return {};
}

}  // namespace tvx::service
