/*
 * Finds, checks and hangs up the program's own connections through the platform::Ras interface,
 * which also supplies the clock and the sleeps. Every listing goes through own_connections, so
 * connections of other names are never touched by hang_up_all. The overloads without a Ras
 * argument pass on to the same code with the system one. Address checking and name lookup stand
 * apart and share no state with the rest.
 */
#include "client/ras.hpp"

#include <algorithm>
#include <netdb.h>
#include <sys/socket.h>

#include "base/text.hpp"

namespace tvx::client {
namespace {

using namespace std::chrono_literals;

bool is_own_entry(std::string_view name) {
  // The name ends at its first NUL, so "Tunvexor\0x" counts as "Tunvexor"; without a NUL the whole
  // name is taken.
  const std::string utf8 = text::utf8_lossy(name.substr(0, name.find('\0')));
  return utf8.size() == OWN_ENTRY_NAME.size() && text::iequals_ascii(utf8, OWN_ENTRY_NAME);
}

std::vector<platform::RasHandle> own_connections(platform::Ras& ras, platform::Ras::Clock::time_point deadline) {
  std::vector<platform::RasHandle> own;
  auto all = ras.enumerate(RAS_ENUM_CAPACITY, deadline);
  // A failed enumeration gives the same empty list as having no connections, which also ends the
  // wait in hang_up_connection.
  if (!all) return own;
  for (auto& c : *all) {
    if (is_own_entry(c.entry_name)) own.push_back(std::move(c.handle));
  }
  return own;
}

}  // namespace

std::vector<platform::RasHandle> list_own_connections(platform::Ras& ras) {
  return own_connections(ras, platform::Ras::no_deadline);
}

void hang_up_connection(platform::Ras& ras, const platform::RasHandle& handle) {
  // The bounds hold for the whole hang-up, not only between calls: a stalled system call is cut
  // short where the wait it serves would end.
  const auto deadline = ras.now() + 100ms + 10s;
  ras.hang_up(handle, deadline);
  ras.sleep_for(100ms);
  const auto start = ras.now();
  // Normally start + 8 s comes first. If the hang-up call itself took 5 s, start is at 5.1 s and
  // the deadline of 10.1 s wins over 13.1 s.
  const auto status_until = std::min(start + 8s, deadline);
  const auto list_until = std::min(start + 10s, deadline);
  while (ras.connect_status(handle, status_until) && ras.now() < status_until) ras.sleep_for(50ms);
  for (;;) {
    auto own = own_connections(ras, list_until);
    // The list is read before the time is checked, so at least one listing is asked for even when
    // the status wait used up everything.
    if (std::find(own.begin(), own.end(), handle) == own.end()) return;
    if (ras.now() >= list_until) return;
    ras.sleep_for(100ms);
  }
}

void hang_up_all(platform::Ras& ras) {
  for (const auto& handle : list_own_connections(ras)) hang_up_connection(ras, handle);
}

bool any_own_connection_up(platform::Ras& ras) {
  for (const auto& handle : list_own_connections(ras)) {
    if (ras.connect_status(handle) == platform::RasConnState::connected) return true;
  }
  return false;
}

std::vector<platform::RasHandle> list_own_connections() { return list_own_connections(platform::system_ras()); }
void hang_up_connection(const platform::RasHandle& handle) { hang_up_connection(platform::system_ras(), handle); }
void hang_up_all() { hang_up_all(platform::system_ras()); }
bool any_own_connection_up() { return any_own_connection_up(platform::system_ras()); }

bool is_valid_server_address(std::string_view t) {
  if (t.empty() || t.size() > 253 || t.front() == '-') return false;
  // Only the character set is checked, not the form of a name or an address: "a..b" passes.
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
           c == '-';
  });
}

bool resolve_host(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), "80", &hints, &found) != 0) return false;
  const bool any = found != nullptr;
  if (found) ::freeaddrinfo(found);
  return any;
}

void resolve_hosts(const std::vector<std::string>& names, const std::function<bool(const std::string&)>& resolve) {
  for (const auto& name : names) (void)resolve(name);
}

}  // namespace tvx::client
