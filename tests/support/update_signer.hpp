#pragma once
// A test key pair for update manifests, made at run time, and manifests signed with it.
#include <filesystem>
#include <string>
#include <string_view>

#include "protocol/manifest.hpp"
#include "service/update_signature.hpp"

namespace tvx::test {

class UpdateSigner {
 public:
  UpdateSigner();
  ~UpdateSigner();
  UpdateSigner(const UpdateSigner&) = delete;
  UpdateSigner& operator=(const UpdateSigner&) = delete;

  const service::UpdatePublicKey& public_key() const { return public_key_; }
  // Base64 of the Ed25519 signature over the text.
  std::string sign(std::string_view text) const;
  // The private key as a PEM file (for an independent signer), removed with the signer.
  const std::filesystem::path& pem_file() const { return pem_file_; }

  // A manifest for an installer of these bytes, signed.
  protocol::Manifest manifest_for(std::string version, std::string_view installer) const;
  // The manifest as the backend would send it.
  static std::string to_json(const protocol::Manifest& m);

 private:
  void* key_ = nullptr;  // EVP_PKEY
  service::UpdatePublicKey public_key_{};
  std::filesystem::path pem_file_;
};

std::string sha256_hex(std::string_view data);

}  // namespace tvx::test
