#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/settings.hpp"

// The settings reader: whatever it accepts must write and read back to the same record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = tvx::client::parse_config_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (config) {
    auto again = tvx::client::parse_config_text(tvx::client::config_text(*config));
    if (!again || *again != *config) __builtin_trap();
  }
  return 0;
}
