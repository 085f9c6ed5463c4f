#include "platform/engine_cgroup.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "base/files.hpp"

namespace tvx::platform {
namespace fs = std::filesystem;

namespace {


// FNV-1a: a stable, short name component (not a security boundary: the folder is root's).
std::uint32_t fnv1a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

std::string group_name(const fs::path& program) {
  std::string base;
  for (char c : program.filename().string()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_';
    base.push_back(plain ? c : '_');
    if (base.size() == 32) break;
  }
  char hash[9];
  std::snprintf(hash, sizeof hash, "%08x", fnv1a(program.string()));
  return (base.empty() ? std::string("app") : base) + "-" + hash;
}

bool is_under(const fs::path& p, const fs::path& base) {
  auto [b, pi] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
  return b == base.end();
}

}  // namespace

std::optional<fs::path> find_cgroup2_mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "<id> <parent> <maj:min> <root> <mount point> <options> ... - <fstype> <source> ..."
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    if (line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::size_t pos = 0;
    for (int field = 0; field < 4 && pos != std::string::npos; ++field) pos = line.find(' ', pos + 1);
    if (pos == std::string::npos) continue;
    auto end = line.find(' ', pos + 1);
    return fs::path(line.substr(pos + 1, end - pos - 1));
  }
  return std::nullopt;
}

std::optional<fs::path> own_cgroup(const AppGroupRoot& root) {
  if (!root.cgroup2_mount) return std::nullopt;
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("0::/")) continue;
    fs::path dir = *root.cgroup2_mount / fs::path(line.substr(4));
    if (line.find("..") != std::string::npos) return std::nullopt;
    return dir.lexically_normal();
  }
  return std::nullopt;
}

AppGroupRoot default_app_group_root() {
  AppGroupRoot root;
  root.cgroup2_mount = find_cgroup2_mount();
  return root;
}

std::expected<AppGroup, std::string> app_group_for(const fs::path& program,
                                                   const AppGroupRoot& root) {
  std::error_code ec;
  fs::path absolute = fs::absolute(program, ec);
  if (ec) return std::unexpected(program.string() + ": " + ec.message());
  std::string name = group_name(absolute.lexically_normal());
  AppGroup group;
  if (root.cgroup2_mount && is_under(*root.cgroup2_mount, root.nft_cgroup_base)) {
    if (root.prefix.empty() || fs::path(root.prefix).is_absolute() ||
        root.prefix.find("..") != std::string::npos || root.prefix.find('/') != std::string::npos)
      return std::unexpected("bad group prefix " + root.prefix);
    fs::path parent = *root.cgroup2_mount / root.prefix;
    fs::path dir = parent / name;
    for (const fs::path& d : {parent, dir}) {
      if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected("cannot make " + d.string() + ": " + files::errno_text(errno));
    }
    group.cgroup_dir = dir;
    group.nft_path = dir.lexically_relative(root.nft_cgroup_base).string();
    // Depth below the cgroup v2 root: the prefix folder and the group itself.
    group.level = 2;
    return group;
  }
  group.gid = root.gid_base + (fnv1a(name) & 0xffffu);
  return group;
}

std::expected<AppGroupEntry, std::string> open_group_entry(const AppGroup& group) {
  AppGroupEntry entry;
  entry.gid = group.gid;
  if (group.cgroup_dir) {
    fs::path procs = *group.cgroup_dir / "cgroup.procs";
    entry.procs_fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (entry.procs_fd < 0)
      return std::unexpected("cannot open " + procs.string() + ": " + files::errno_text(errno));
  }
  return entry;
}

int enter_in_child(const AppGroupEntry& entry) noexcept {
  if (entry.procs_fd >= 0) {
    // "0" moves the writing process.
    return ::write(entry.procs_fd, "0", 1) == 1 ? 0 : errno;
  }
  if (::setgroups(1, &entry.gid) != 0 || ::setgid(entry.gid) != 0) return errno;
  return 0;
}

std::expected<void, std::string> place_process(const AppGroup& group, pid_t pid) {
  if (!group.cgroup_dir && pid != 0)
    return std::unexpected("a group id can only be taken by the process itself");
  auto entry = open_group_entry(group);
  if (!entry) return std::unexpected(entry.error());
  if (!group.cgroup_dir) {
    if (int e = enter_in_child(*entry)) return std::unexpected(files::errno_text(e));
    return {};
  }
  std::string text = std::to_string(pid);
  if (::write(entry->procs_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return std::unexpected("cannot move " + std::to_string(pid) + " into " +
                           group.cgroup_dir->string() + ": " + files::errno_text(errno));
  return {};
}

namespace {

// Field 22 of /proc/PID/stat: the start time in clock ticks since boot.
std::optional<std::string> start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  auto close = stat.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return std::nullopt;
  std::size_t pos = close + 2;
  for (int field = 3; field < 22; ++field) {
    pos = stat.find(' ', pos);
    if (pos == std::string::npos) return std::nullopt;
    ++pos;
  }
  return stat.substr(pos, stat.find(' ', pos) - pos);
}

constexpr std::string_view kInstancePrefix = "run-";

std::string instance_name(pid_t pid, const std::string& started) {
  return std::string(kInstancePrefix) + std::to_string(pid) + "-" + started;
}

// Whether the owner named by an instance folder still runs.
bool owner_alive(std::string_view name) {
  if (!name.starts_with(kInstancePrefix)) return true;  // not ours to judge
  name.remove_prefix(kInstancePrefix.size());
  auto dash = name.find('-');
  if (dash == std::string_view::npos) return true;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc{} || end != name.data() + dash || pid <= 0) return true;
  auto started = start_time(pid);
  return started && *started == name.substr(dash + 1);
}

bool empty_group(const fs::path& dir) {
  std::ifstream in(dir / "cgroup.procs");
  std::string line;
  return !std::getline(in, line);
}

}  // namespace

std::expected<AppGroup, std::string> instance_group(const AppGroup& group) {
  if (!group.cgroup_dir) return group;
  auto started = start_time(::getpid());
  if (!started) return std::unexpected("cannot read the start time of this process");
  AppGroup mine = group;
  mine.cgroup_dir = *group.cgroup_dir / instance_name(::getpid(), *started);
  mine.level = group.level + 1;
  if (::mkdir(mine.cgroup_dir->c_str(), 0755) != 0 && errno != EEXIST)
    return std::unexpected("cannot make " + mine.cgroup_dir->string() + ": " + files::errno_text(errno));
  return mine;
}

std::size_t end_orphaned_instances(const AppGroup& group) {
  if (!group.cgroup_dir) return 0;
  std::size_t ended = 0;
  std::error_code ec;
  for (fs::directory_iterator it(*group.cgroup_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!it->is_directory() || !name.starts_with(kInstancePrefix) || owner_alive(name)) continue;
    {
      std::ifstream in(it->path() / "cgroup.procs");
      for (std::string line; std::getline(in, line);) ++ended;
    }
    // cgroup.kill ends every process of the group at once, also one that is forking.
    if (std::ofstream kill(it->path() / "cgroup.kill"); kill) kill << "1";
    for (int i = 0; i < 200 && !empty_group(it->path()); ++i) ::usleep(5000);
    ::rmdir(it->path().c_str());
  }
  return ended;
}

void remove_app_group(const AppGroup& group) {
  if (group.cgroup_dir) ::rmdir(group.cgroup_dir->c_str());
}

AppGroupEntry::AppGroupEntry(AppGroupEntry&& other) noexcept
    : procs_fd(std::exchange(other.procs_fd, -1)), gid(other.gid) {}
AppGroupEntry& AppGroupEntry::operator=(AppGroupEntry&& other) noexcept {
  if (this != &other) {
    if (procs_fd >= 0) ::close(procs_fd);
    procs_fd = std::exchange(other.procs_fd, -1);
    gid = other.gid;
  }
  return *this;
}
AppGroupEntry::~AppGroupEntry() {
  if (procs_fd >= 0) ::close(procs_fd);
}

}  // namespace tvx::platform
