// The resolv.conf backend: our file replaces /etc/resolv.conf atomically; the previous one (a
// file or a link, exactly as it was) is kept beside it under another name and moved back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "platform/dns.hpp"

namespace tvx::platform {
namespace {

constexpr std::string_view kMarker = "# Tunvexor: the DNS of the VPN tunnel";
constexpr std::size_t kMostServers = 3;  // the resolver reads no more

bool numeric_address(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string our_file(const std::filesystem::path& backup, const std::vector<std::string>& servers) {
  std::string text = std::string(kMarker) + "; the previous file is " + backup.string() + "\n";
  for (std::size_t i = 0; i < servers.size() && i < kMostServers; ++i) text += "nameserver " + servers[i] + "\n";
  return text;
}

// Ours only while it is the regular file we wrote (never followed through a link).
bool ours_in_place(const std::filesystem::path& path) {
  auto text = files::read_file(path, 64 * 1024);
  return text && text->starts_with(kMarker);
}

bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::filesystem::path resolv_conf_backup(const std::filesystem::path& resolv_conf) {
  auto p = resolv_conf;
  p += ".tunvexor";
  return p;
}

std::expected<AppliedDns, std::string> resolv_conf_apply(const DnsPlace& place, const std::string& link,
                                                         const std::vector<std::string>& servers) {
  if (servers.empty()) return std::unexpected(std::string("no DNS server to apply"));
  for (const auto& s : servers) {
    if (!numeric_address(s)) return std::unexpected("not a numeric address: " + s);
  }
  const auto& path = place.resolv_conf;
  const auto backup = resolv_conf_backup(path);
  // Keep the previous file once; a later apply only rewrites ours. When someone else replaced
  // ours meanwhile, theirs is the one to put back.
  if (exists_no_follow(backup) && !ours_in_place(path)) {
    if (::unlink(backup.c_str()) != 0) return std::unexpected(files::errno_text("cannot drop " + backup.string(), errno));
  }
  bool kept_now = false;
  if (!exists_no_follow(backup) && exists_no_follow(path)) {
    // A second name for the same file (or link): it stays exactly as it was.
    if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), 0) != 0) {
      return std::unexpected(files::errno_text("cannot keep " + path.string(), errno));
    }
    kept_now = true;
  }
  if (auto written = files::write_file_atomic(path, our_file(backup, servers), 0644); !written) {
    // resolv.conf is as it was: nothing of this attempt stays beside it.
    ::unlink(files::temporary_path(path).c_str());
    if (kept_now) ::unlink(backup.c_str());
    return std::unexpected(written.error());
  }
  ::chmod(path.c_str(), 0644);  // whatever the umask: every program must read it
  return AppliedDns{.backend = DnsBackend::ResolvConf, .ifindex = 0, .link = link};
}

std::expected<void, std::string> resolv_conf_restore(const DnsPlace& place) {
  const auto& path = place.resolv_conf;
  const auto backup = resolv_conf_backup(path);
  if (!exists_no_follow(backup)) {
    // Nothing kept: there was no file before ours.
    if (ours_in_place(path) && ::unlink(path.c_str()) != 0) {
      return std::unexpected(files::errno_text("cannot remove " + path.string(), errno));
    }
    return {};
  }
  if (!ours_in_place(path)) {
    if (::unlink(backup.c_str()) != 0) return std::unexpected(files::errno_text("cannot drop " + backup.string(), errno));
    return {};
  }
  if (::rename(backup.c_str(), path.c_str()) != 0) {
    return std::unexpected(files::errno_text("cannot put back " + path.string(), errno));
  }
  return {};
}

}  // namespace tvx::platform
