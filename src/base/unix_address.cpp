/*
 * Builds Unix socket addresses from a file system path or an abstract name, or returns an error
 * text. Both functions check the length before `address_of` copies the bytes.
 */
#include "base/unix_address.hpp"

#include <cstddef>
#include <cstring>

namespace tvx {
namespace {

constexpr std::size_t kRoom = sizeof(sockaddr_un{}.sun_path);

// Does no bounds check: the callers must ensure that offset, bytes and terminator fit in `kRoom`.
UnixAddress address_of(std::string_view bytes, std::size_t offset, std::size_t terminator) {
  UnixAddress a;
  a.addr.sun_family = AF_UNIX;
  std::memcpy(a.addr.sun_path + offset, bytes.data(), bytes.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + bytes.size() + terminator);
  return a;
}

}  // namespace

std::expected<UnixAddress, std::string> unix_path_address(std::string_view path) {
  if (path.empty()) return std::unexpected("empty Unix socket path");
  if (path.size() >= kRoom) {
    return std::unexpected("Unix socket path longer than " + std::to_string(kRoom - 1) + " bytes: " + std::string(path));
  }
  return address_of(path, 0, 1);
}

std::expected<UnixAddress, std::string> unix_abstract_address(std::string_view name) {
  if (name.size() >= kRoom) {
    return std::unexpected("abstract socket name longer than " + std::to_string(kRoom - 1) + " bytes");
  }
  // Offset 1 leaves room for the leading zero byte that marks an abstract name; no terminator is
  // counted, as it would become part of the name.
  return address_of(name, 1, 0);
}

}  // namespace tvx
