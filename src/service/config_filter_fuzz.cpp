#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/config_filter.hpp"

// The filter's output is a configuration it keeps unchanged: filtering twice changes nothing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto once = tvx::service::sanitize_config(input);
  if (!once) return 0;
  auto twice = tvx::service::sanitize_config(*once);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
