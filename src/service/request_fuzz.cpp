/*
 * Runs parse_request on arbitrary bytes; the result is dropped, since only not crashing matters.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tvx::service::parse_request(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
