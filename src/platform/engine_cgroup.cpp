/*
 * Gives each program a group that marks its processes: a cgroup v2 folder where a usable mount
 * exists, otherwise a group id derived from its path. An AppGroup describes the group, and opening
 * it yields an AppGroupEntry through which a process joins. A service gets a further folder below
 * the engine's group, named after the engine folder, so its leftover engines can be found and
 * killed later. No state is held in memory: names are computed afresh each time, so the engine
 * folder must still exist when its group is ended or removed.
 */
#include "platform/engine_cgroup.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/unique_fd.hpp"

namespace tvx::platform {
namespace fs = std::filesystem;

namespace {

// FNV-1a: a stable, short name component (not a security boundary: the folder is root's).
std::uint32_t fnv1a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  // Reading bytes as unsigned char keeps values above 127 from being sign-extended into the hash.
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// A readable part of at most 32 characters plus a hash of the full path, so equal file names in
// different folders get different names. A file called "my app.bin" gives "my_app_bin-" and eight
// hex digits.
std::string group_name(const fs::path& program) {
  std::string base;
  for (char c : program.filename().string()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_';
    base.push_back(plain ? c : '_');
    if (base.size() == 32) break;
  }
  // Eight hex digits and the terminating zero.
  char hash[9];
  std::snprintf(hash, sizeof hash, "%08x", fnv1a(program.string()));
  return (base.empty() ? std::string("app") : base) + "-" + hash;
}

// Compares whole path components, so /sys/fs/cgroup2 is not under /sys/fs/cgroup, although the
// text begins alike. A path counts as under itself.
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
    // The trailing space in the compared text makes the type match exactly. The search starts from
    // the dash because the number of optional fields before it varies.
    if (line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::size_t pos = 0;
    // Stops at the space before the fifth field. In "29 23 0:26 / /sys/fs/cgroup rw" the spaces
    // found are at 2, 5, 10 and 12, so the mount point starts at 13 and ends before the space at
    // 27.
    for (int field = 0; field < 4 && pos != std::string::npos; ++field) pos = line.find(' ', pos + 1);
    if (pos == std::string::npos) continue;
    auto end = line.find(' ', pos + 1);
    return fs::path(line.substr(pos + 1, end - pos - 1));
  }
  return std::nullopt;
}

// The v2 entry is the line starting "0::/"; lines of v1 hierarchies are passed over.
std::optional<fs::path> own_cgroup(const AppGroupRoot& root) {
  if (!root.cgroup2_mount) return std::nullopt;
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("0::/")) continue;
    // Cutting four characters also drops the leading slash. "0::/user.slice" leaves "user.slice";
    // with the slash the right side would be absolute and replace the mount path.
    fs::path dir = *root.cgroup2_mount / fs::path(line.substr(4));
    // The kernel shows ".." when the process's cgroup lies outside its cgroup namespace, so no
    // folder below the mount would match.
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
  // Normalised first, so "/opt/./app" and "/opt/app" share a group. Symbolic links are not
  // resolved: a link and its target count as two programs.
  std::string name = group_name(absolute.lexically_normal());
  AppGroup group;
  if (root.cgroup2_mount && is_under(*root.cgroup2_mount, root.nft_cgroup_base)) {
    // The prefix must be one plain folder name. A slash or ".." would change the depth that the
    // fixed level below relies on, or leave the mount.
    if (root.prefix.empty() || fs::path(root.prefix).is_absolute() ||
        root.prefix.find("..") != std::string::npos || root.prefix.find('/') != std::string::npos)
      return std::unexpected("bad group prefix " + root.prefix);
    fs::path parent = *root.cgroup2_mount / root.prefix;
    fs::path dir = parent / name;
    // Parent first, since mkdir makes one level only. An existing folder is reused, which makes
    // repeated calls harmless.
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
  // The low 16 bits of the hash choose one of 65536 ids from gid_base up: a hash of 0x1234abcd
  // adds 0xabcd, which is 43981.
  group.gid = root.gid_base + (fnv1a(name) & 0xffffu);
  return group;
}

// Does the path building and opening ahead of time, so that enter_in_child is left with bare
// system calls. For a group-id group procs_fd keeps its default and only the gid is used.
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

// Returns 0 or an errno value instead of a message: after a fork, allocating memory for text may
// deadlock.
int enter_in_child(const AppGroupEntry& entry) noexcept {
  if (entry.procs_fd >= 0) {
    // "0" moves the writing process.
    return ::write(entry.procs_fd, "0", 1) == 1 ? 0 : errno;
  }
  // setgroups replaces the whole supplementary list, so none of the parent's groups remain beside
  // the new one.
  if (::setgroups(1, &entry.gid) != 0 || ::setgid(entry.gid) != 0) return errno;
  return 0;
}

// A pid of 0 means the calling process. A cgroup can take in any process, but a group id can be
// changed only from inside, hence the refusal below.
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
  // The pid has to arrive as text in a single write; a short count is treated as a failure.
  if (::write(entry->procs_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return std::unexpected("cannot move " + std::to_string(pid) + " into " +
                           group.cgroup_dir->string() + ": " + files::errno_text(errno));
  return {};
}

namespace {

// The longest wait for killed processes to disappear, used by both ways of killing.
constexpr auto kGoneWithin = std::chrono::seconds(2);

// "service-<device>-<inode>" of the engine folder; none while the folder does not exist.
std::optional<std::string> service_group_name(const fs::path& engine_folder) {
  struct stat st {};
  // lstat refuses a symbolic link in place of the folder. Device and inode stay the same when the
  // folder is renamed, while a deleted and recreated one usually gets a new name. Device 0x803 and
  // inode 131 give "service-803-131".
  if (::lstat(engine_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  char name[64];
  std::snprintf(name, sizeof name, "service-%llx-%llu", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return std::string(name);
}

std::optional<fs::path> service_group_dir(const AppGroup& engine_group, const fs::path& engine_folder) {
  if (!engine_group.cgroup_dir) return std::nullopt;
  auto name = service_group_name(engine_folder);
  if (!name) return std::nullopt;
  return *engine_group.cgroup_dir / *name;
}

// A group whose folder is gone also counts as empty, so a wait on it ends at once.
bool empty_group(const fs::path& dir) {
  std::ifstream in(dir / "cgroup.procs");
  std::string line;
  return !std::getline(in, line);
}

// cgroup.kill ends every process of the group at once, also one that is forking.
std::size_t kill_group(const fs::path& dir) {
  // Counted before the kill, as the list is empty afterwards; a process forked after the count is
  // killed but not included.
  std::size_t ended = 0;
  {
    std::ifstream in(dir / "cgroup.procs");
    for (std::string line; std::getline(in, line);) ++ended;
  }
  if (ended == 0) return 0;
  if (std::ofstream kill(dir / "cgroup.kill"); kill) kill << "1";
  // The kill does not wait for the processes to leave. Waiting here gives the caller's rmdir a
  // chance, since a group with processes cannot be removed.
  const auto until = std::chrono::steady_clock::now() + kGoneWithin;
  while (!empty_group(dir) && std::chrono::steady_clock::now() < until) ::usleep(5000);
  return ended;
}

// The real group id of a process, from /proc/PID/status ("Gid:\treal\teffective...").
std::optional<gid_t> real_gid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Gid:")) continue;
    // Searching starts just after "Gid:". In "Gid:\t1000\t1001" the number begins at index 5, and
    // from_chars stops at the next tab, leaving the real id 1000.
    std::size_t at = line.find_first_not_of(" \t", 4);
    gid_t gid = 0;
    if (at == std::string::npos) return std::nullopt;
    auto [end, ec] = std::from_chars(line.data() + at, line.data() + line.size(), gid);
    if (ec != std::errc{}) return std::nullopt;
    return gid;
  }
  return std::nullopt;
}

// glibc 2.36 declares the pid descriptor calls without C linkage: the system calls themselves.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool pidfd_kill(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0; }

// Device and inode together identify a folder however its path is spelled; an inode number alone
// is unique only within one file system.
bool same_folder(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The group-id fallback: the processes of `gid` whose current folder is the engine folder. Each
// is held by a pid descriptor from before it is judged until it is signalled, so a pid taken by
// another process in between is never hit.
std::size_t kill_by_folder(gid_t gid, const fs::path& engine_folder) {
  struct stat folder {};
  if (::stat(engine_folder.c_str(), &folder) != 0) return 0;
  std::vector<UniqueFd> ended;
  std::error_code ec;
  // The error_code forms end the loop on a failure instead of throwing.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [last, bad] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Keeps only names that are entirely a positive number, which drops entries such as "self",
    // and leaves out the calling process, which might match the folder itself.
    if (bad != std::errc{} || last != name.data() + name.size() || pid <= 0 || pid == ::getpid()) continue;
    UniqueFd process(pidfd_open(pid));
    // A process that ended meanwhile gives no descriptor or no gid; an empty optional differs from
    // any gid, so it is skipped.
    if (!process || real_gid(pid) != gid) continue;
    struct stat cwd {};
    if (::stat(("/proc/" + name + "/cwd").c_str(), &cwd) != 0 || !same_folder(cwd, folder)) continue;
    // Moving the descriptor into the list keeps it open for the wait below.
    if (pidfd_kill(process.get())) ended.push_back(std::move(process));
  }
  // A pid descriptor turns readable once its process has ended.
  const auto until = std::chrono::steady_clock::now() + kGoneWithin;
  for (const auto& process : ended) {
    // All processes share one deadline, so the total wait stays near two seconds however many
    // there are. Once it has passed, the time left is negative and is raised to 0, because poll
    // takes a negative timeout as waiting without end.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{process.get(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  }
  return ended.size();
}

}  // namespace

// A group-id group comes back unchanged, as ids have no sub-groups; there kill_by_folder tells the
// engines apart by their current folder.
std::expected<AppGroup, std::string> service_group(const AppGroup& engine_group, const fs::path& engine_folder) {
  if (!engine_group.cgroup_dir) return engine_group;
  auto dir = service_group_dir(engine_group, engine_folder);
  if (!dir) return std::unexpected(engine_folder.string() + " is not a folder");
  AppGroup mine = engine_group;
  mine.cgroup_dir = *dir;
  // One folder deeper than the engine's group, so level 2 becomes 3.
  mine.level = engine_group.level + 1;
  if (::mkdir(dir->c_str(), 0755) != 0 && errno != EEXIST)
    return std::unexpected("cannot make " + dir->string() + ": " + files::errno_text(errno));
  return mine;
}

// Returns how many processes were found and signalled, 0 if the engine folder does not exist. The
// group folder is removed afterwards, which the kernel refuses while a process is still in it.
std::size_t end_service_engines(const AppGroup& engine_group, const fs::path& engine_folder) {
  if (!engine_group.cgroup_dir) return kill_by_folder(engine_group.gid, engine_folder);
  auto dir = service_group_dir(engine_group, engine_folder);
  if (!dir) return 0;
  std::size_t ended = kill_group(*dir);
  ::rmdir(dir->c_str());
  return ended;
}

// Kills nothing: rmdir fails on a group still in use, and that result is ignored.
void remove_service_group(const AppGroup& engine_group, const fs::path& engine_folder) {
  if (auto dir = service_group_dir(engine_group, engine_folder)) ::rmdir(dir->c_str());
}

// A group-id group left nothing on disk, so there is nothing to remove.
void remove_app_group(const AppGroup& group) {
  if (group.cgroup_dir) ::rmdir(group.cgroup_dir->c_str());
}

// The source is left with -1, so the descriptor has one owner and is closed once.
AppGroupEntry::AppGroupEntry(AppGroupEntry&& other) noexcept
    : procs_fd(std::exchange(other.procs_fd, -1)), gid(other.gid) {}
AppGroupEntry& AppGroupEntry::operator=(AppGroupEntry&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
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
