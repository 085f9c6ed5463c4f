#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/service_client.hpp"
#include "protocol/reply.hpp"

// A reply of the service, read as the pipe client reads it, and the readers of a status reply.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto reply = tvx::protocol::parse_reply(bytes);
  if (!reply) return 0;
  auto state = tvx::client::service_state_from(*reply);
  if (state.state.size() > size) __builtin_trap();
  (void)tvx::client::protection_status_from(*reply);
  if (auto traffic = tvx::client::traffic_from(*reply); traffic.has_value() != reply->rx.has_value()) __builtin_trap();
  // What was read is written the way the service writes it and reads back the same.
  if (tvx::protocol::parse_reply(tvx::protocol::write_reply(*reply)) != *reply) __builtin_trap();
  return 0;
}
