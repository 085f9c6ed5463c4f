#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = tvx::json::read_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (v) {
    // What was read must write and read back to the same value.
    auto again = tvx::json::read_strict(tvx::json::write_compact(*v));
    if (!again || *again != *v) __builtin_trap();
  }
  return 0;
}
