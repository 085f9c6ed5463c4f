#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.hpp"
#include "protocol/request.hpp"

// A request line as the service reads it; what it accepts the application writes back unchanged.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = tvx::protocol::parse_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  auto line = tvx::protocol::write_request(*request);
  if (!line || tvx::protocol::parse_request(tvx::text::trim(*line)) != request) __builtin_trap();
  return 0;
}
