#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/service_client.hpp"

// A reply of the service, read as the pipe client reads it, and the readers of a status reply.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto reply = tvx::client::parse_service_reply(bytes);
  if (!reply) return 0;
  auto state = tvx::client::service_state_from(*reply);
  if (state.state.size() > size) __builtin_trap();
  (void)tvx::client::protection_status_from(*reply);
  if (auto traffic = tvx::client::traffic_from(*reply); traffic && !reply->is_object()) __builtin_trap();
  return 0;
}
