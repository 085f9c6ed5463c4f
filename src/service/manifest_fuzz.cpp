#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/base64.hpp"
#include "protocol/manifest.hpp"
#include "service/update_signature.hpp"

// The backend's manifest as the service reads and checks it, and the version test.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = tvx::protocol::parse_manifest(text)) {
    (void)tvx::protocol::is_newer_version(m->version);
    (void)tvx::service::verify_manifest(*m);
  }
  (void)tvx::protocol::is_newer_version(text);
  if (auto bytes = tvx::base64::decode(text)) {
    // What decodes strictly has exactly one encoding: this one.
    if (tvx::base64::encode(*bytes) != text) __builtin_trap();
  }
  return 0;
}
