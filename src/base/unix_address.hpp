#pragma once
// The address of a Unix socket as bind, connect and sendto take it: the record and its length.
#include <sys/socket.h>
#include <sys/un.h>

#include <expected>
#include <string>
#include <string_view>

namespace tvx {

struct UnixAddress {
  sockaddr_un addr{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// A socket file: `path` must not be empty and must fit sun_path with its closing NUL.
std::expected<UnixAddress, std::string> unix_path_address(std::string_view path);

// A name in the abstract namespace, given without the leading NUL that marks it (added here). Its
// bytes, NULs among them, are the whole name: the length counts them, no terminator follows.
std::expected<UnixAddress, std::string> unix_abstract_address(std::string_view name);

}  // namespace tvx
