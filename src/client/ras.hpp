#pragma once
// The program's own Remote Access connections (entry name "Tunvexor", ASCII case ignored) and two
// small blocking network helpers. Everything here blocks: callers run it on the blocking pool.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ras.hpp"

namespace tvx::client {

inline constexpr std::string_view OWN_ENTRY_NAME = "Tunvexor";
// No more connections than this are ever examined; with more, the enumeration fails.
inline constexpr std::size_t RAS_ENUM_CAPACITY = 16;

// Each overload without `ras` uses platform::system_ras().
std::vector<platform::RasHandle> list_own_connections(platform::Ras& ras);
std::vector<platform::RasHandle> list_own_connections();

// Hangs up, then waits (100 ms, then the status every 50 ms for up to 8 s, then the enumeration
// every 100 ms until 10 s from the same start) for the connection to go.
void hang_up_connection(platform::Ras& ras, const platform::RasHandle& handle);
void hang_up_connection(const platform::RasHandle& handle);

void hang_up_all(platform::Ras& ras);
void hang_up_all();

bool any_own_connection_up(platform::Ras& ras);
bool any_own_connection_up();

// 1 to 253 bytes of ASCII letters, digits, '.', ':' and '-', not starting with '-'.
bool is_valid_server_address(std::string_view text);

// One lookup through the system resolver (port 80, stream sockets); true when it gave addresses.
bool resolve_host(const std::string& name);

// Resolves each name in order with `resolve` (resolve_host by default) and drops the results; a
// failed lookup does not stop the rest.
void resolve_hosts(const std::vector<std::string>& names,
                   const std::function<bool(const std::string&)>& resolve = resolve_host);

}  // namespace tvx::client
