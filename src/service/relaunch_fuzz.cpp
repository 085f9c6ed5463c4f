/*
 * Feeds arbitrary bytes to the relaunch record parser and traps when an accepted record does not
 * come back equal after encoding and parsing.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/updater.hpp"

// The hand-over record left in the update folder.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = tvx::service::parse_relaunch(text)) {
    if (tvx::service::parse_relaunch(tvx::service::encode_relaunch(*r)) != r) __builtin_trap();
  }
  return 0;
}
