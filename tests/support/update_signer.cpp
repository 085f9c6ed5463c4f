/*
 * Makes a fresh Ed25519 key pair and signs update manifests with it. The constructor keeps the raw
 * public key in memory and writes the private key to a PEM file; the destructor frees the key and
 * deletes the file, so both last as long as the signer. A manifest gets its size and hash first
 * and its signature last, because the signed text is built from the manifest.
 */
#include "support/update_signer.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"

namespace tvx::test {

UpdateSigner::UpdateSigner() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) throw std::runtime_error("cannot make a test key");
  key_ = key;
  std::size_t len = public_key_.size();
  EVP_PKEY_get_raw_public_key(key, public_key_.data(), &len);
  // Process id and counter give each signer a PEM file of its own, also when several test programs
  // run at once.
  static int counter = 0;
  pem_file_ = std::filesystem::temp_directory_path() /
              ("tvx-update-key-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".pem");
  FILE* f = std::fopen(pem_file_.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write the test key");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

UpdateSigner::~UpdateSigner() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
  // With an error code, a file that cannot be removed throws nothing out of the destructor.
  std::error_code ec;
  std::filesystem::remove(pem_file_, ec);
}

std::string UpdateSigner::sign(std::string_view text) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<std::uint8_t> sig(64);
  std::size_t len = sig.size();
  // No digest is named because Ed25519 does its own hashing; it also signs in one call only, so
  // there is no update step.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EVP_MD_CTX_free(ctx);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(sig.data()), len));
}

protocol::Manifest UpdateSigner::manifest_for(std::string version, std::string_view installer) const {
  protocol::Manifest m{std::move(version), installer.size(), sha256_hex(installer), "", nullptr};
  m.signature = sign(service::signed_update_text(m));
  return m;
}

std::string UpdateSigner::to_json(const protocol::Manifest& m) {
  json::OrderedJson v = {{"version", m.version}, {"size", m.size}, {"sha256", m.sha256},
                         {"signature", m.signature}, {"notes", m.notes}};
  return json::write_compact(v);
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xaf gives 10 and then 15, so "af".
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 15]);
  }
  return out;
}

}  // namespace tvx::test
