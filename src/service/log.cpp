#include "service/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace tvx::service {
namespace {

// A folder we may write in as root: a real folder (not a link), ours, not writable by others.
UniqueFd open_service_dir() {
  UniqueFd fd = files::open_dir(service_data_dir());
  if (!fd) return {};
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return {};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && ::fchmod(fd.get(), st.st_mode & 0755) != 0) return {};
  return fd;
}

}  // namespace

std::filesystem::path service_data_dir() {
  std::filesystem::path base = "/var/lib";
  if (const char* pd = std::getenv("ProgramData"); pd && *pd && text::is_valid_utf8(pd)) base = pd;
  auto dir = base / "Tunvexor";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

UniqueFd open_service_file(std::string_view name, bool truncate) {
  auto dir = open_service_dir();
  if (!dir) return {};
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  return UniqueFd(::openat(dir.get(), std::string(name).c_str(), flags, 0644));
}

void service_log(std::string_view message) {
  auto fd = open_service_file("service.log", false);
  if (!fd) return;
  std::string entry = "[" + std::to_string(unix_now()) + "] ";
  entry += message;
  entry += '\n';
  // One write with O_APPEND keeps concurrent entries whole.
  if (::write(fd.get(), entry.data(), entry.size()) < 0) return;
}

}  // namespace tvx::service
