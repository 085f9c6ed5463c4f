#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/ras.hpp"
#include "client/servers.hpp"

// The backend's server list and the server-list file: every server built must carry a valid
// address, and the file form must read back to the same list.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = tvx::json::read_strict(text)) {
    for (const auto& s : tvx::client::parse_server_list(*value)) {
      if (!tvx::client::is_valid_server_address(s.endpoint) || s.id != "p-" + s.endpoint) __builtin_trap();
    }
  }
  if (auto file = tvx::client::parse_server_file(text)) {
    auto again = tvx::client::parse_server_file(tvx::client::servers_file_text(*file));
    if (!again || *again != *file) __builtin_trap();
  }
  return 0;
}
