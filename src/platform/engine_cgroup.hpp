#pragma once
// Processes started from one program file share a group of their own, so that the firewall can
// permit "the engine" or "our executable" by file the way an application identifier does on
// Windows. The group is a cgroup v2 (matched with `socket cgroupv2`); where no cgroup v2
// hierarchy exists, a dedicated group id (matched with `meta skgid`).
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tvx::platform {

// Where the groups live. Production uses `default_app_group_root()`; tests pass a prefix of
// their own so parallel runs never share a group.
struct AppGroupRoot {
  // Mount point of the cgroup v2 hierarchy, absent when there is none.
  std::optional<std::filesystem::path> cgroup2_mount;
  // nftables resolves cgroup paths below this folder.
  std::filesystem::path nft_cgroup_base = "/sys/fs/cgroup";
  std::string prefix = "tunvexor";  // the folder below the cgroup v2 root that holds the groups
  gid_t gid_base = 0x74760000;      // first group id of the fallback range ("tv")
};

// The cgroup v2 mount from /proc/self/mountinfo (e.g. /sys/fs/cgroup or, on a hybrid layout,
// /sys/fs/cgroup/unified).
std::optional<std::filesystem::path> find_cgroup2_mount();
AppGroupRoot default_app_group_root();

struct AppGroup {
  // cgroup v2 form: the group's folder, its path as nftables names it (relative to
  // nft_cgroup_base) and its depth below the cgroup v2 root.
  std::optional<std::filesystem::path> cgroup_dir;
  std::string nft_path;
  unsigned level = 0;
  // Fallback form, used when cgroup_dir is absent.
  gid_t gid = 0;
};

// The group of a program file (made when missing: a cgroup folder owned by root, mode 0755).
// The name comes from the file's base name and a hash of its absolute path, so two copies of
// the engine in different places get different groups.
std::expected<AppGroup, std::string> app_group_for(const std::filesystem::path& program,
                                                   const AppGroupRoot& root);

// The caller's own cgroup v2 folder (from /proc/self/cgroup), when there is a hierarchy.
std::optional<std::filesystem::path> own_cgroup(const AppGroupRoot& root);

// Moves a running process (0: the caller) into the group. With the group-id fallback only the
// caller can join (its group ids are set); another pid is refused.
std::expected<void, std::string> place_process(const AppGroup& group, pid_t pid);

// For a child between fork and exec: open what it needs before forking, then call
// `enter_in_child` in the child, which makes only async-signal-safe calls.
struct AppGroupEntry {
  int procs_fd = -1;  // cgroup.procs of the group, or -1 with the fallback
  gid_t gid = 0;
  AppGroupEntry() = default;
  AppGroupEntry(const AppGroupEntry&) = delete;
  AppGroupEntry& operator=(const AppGroupEntry&) = delete;
  AppGroupEntry(AppGroupEntry&& other) noexcept;
  AppGroupEntry& operator=(AppGroupEntry&& other) noexcept;
  ~AppGroupEntry();
};
std::expected<AppGroupEntry, std::string> open_group_entry(const AppGroup& group);
// 0 on success, else an errno value.
int enter_in_child(const AppGroupEntry& entry) noexcept;

// The engines of one service. A service is told from every other by its engine folder, which
// one service alone works in (the pipe beside it has one listener); a pid says nothing across
// pid namespaces, a folder's device and inode do. cgroup v2: a group of the service's own inside
// the engine's group, "service-<device>-<inode>" (its processes still match the engine's group in
// the firewall, an ancestor at that level); with the group-id fallback the engine's group id
// itself, whose processes are the service's when the folder is their current folder (the engine
// runs in it). Made when missing.
std::expected<AppGroup, std::string> service_group(const AppGroup& engine_group,
                                                   const std::filesystem::path& engine_folder);

// At start: ends every engine that an earlier run of the service working in `engine_folder` left
// running, and waits (bounded) until they are gone. Gives how many were ended.
std::size_t end_service_engines(const AppGroup& engine_group, const std::filesystem::path& engine_folder);

// Once the service's engine has ended (a disconnect, the service's stop): removes its group
// (cgroup v2), which the next engine makes again.
void remove_service_group(const AppGroup& engine_group, const std::filesystem::path& engine_folder);

// Removes a group's cgroup folder once it is empty (tests clean up with it).
void remove_app_group(const AppGroup& group);

}  // namespace tvx::platform
