// The engines of one service told from those of another in the engine's group: a start ends only
// what ran in its own engine folder, with a cgroup v2 hierarchy and with the group-id fallback.
#include "platform/engine_cgroup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/process.hpp"

namespace tvx::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two engine folders below one temporary root, with the pid in its name to keep concurrent test
// processes apart. Members are initialised in declaration order, so `root` must stay above the two
// built from it.
struct Folders {
  fs::path root = fs::temp_directory_path() / ("tvx-cgroup-" + std::to_string(::getpid()));
  fs::path mine = root / "mine";
  fs::path other = root / "other";
  Folders() {
    fs::create_directories(mine);
    fs::create_directories(other);
  }
  ~Folders() { fs::remove_all(root); }
};

// Sleeps 30 s, far longer than the 2 s waits below, so an exit seen there means the process was
// ended and did not just run out.
ChildProcess sleeper(const fs::path& work_dir, std::optional<fs::path> cgroup, std::optional<gid_t> gid) {
  auto child = spawn_process(
      {.program = "/bin/sleep", .args = {"30"}, .work_dir = work_dir, .cgroup = std::move(cgroup), .group_id = gid});
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

TEST(ServiceEngines, GroupIdFallbackEndsOnlyTheGroupsProcessesInTheServicesFolder) {
  Folders folders;
  // An absent mount forces the group-id form even on a machine that has cgroup v2.
  const AppGroupRoot root{.cgroup2_mount = std::nullopt, .gid_base = 0x74770000};
  auto group = app_group_for("/opt/test/openvpn", root);
  ASSERT_TRUE(group && !group->cgroup_dir);
  auto same = service_group(*group, folders.mine);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->gid, group->gid);

  auto mine = sleeper(folders.mine, std::nullopt, group->gid);
  auto other_service = sleeper(folders.other, std::nullopt, group->gid);  // another service's engine
  // Right folder, wrong group id; the sleeper before it has the right id and the wrong folder.
  // Only a process with both may be ended, hence a count of 1 from three.
  auto not_an_engine = sleeper(folders.mine, std::nullopt, group->gid + 1);
  EXPECT_EQ(end_service_engines(*group, folders.mine), 1u);
  EXPECT_TRUE(mine.wait_for(2s));
  EXPECT_FALSE(other_service.try_wait());
  EXPECT_FALSE(not_an_engine.try_wait());
  EXPECT_EQ(end_service_engines(*group, folders.mine), 0u);
}

TEST(ServiceEngines, EachServiceHasItsOwnCgroupWhichGoesWithItsEngines) {
  const auto mount = find_cgroup2_mount();
  if (!mount) GTEST_SKIP() << "no cgroup v2 hierarchy";
  Folders folders;
  // The pid in the prefix gives this run a folder of its own, so the cleanup at the end touches no
  // other run's groups.
  const AppGroupRoot root{.cgroup2_mount = mount, .prefix = "tvx-test-" + std::to_string(::getpid())};
  auto group = app_group_for("/opt/test/openvpn", root);
  ASSERT_TRUE(group && group->cgroup_dir) << (group ? "" : group.error());
  auto mine = service_group(*group, folders.mine);
  auto other = service_group(*group, folders.other);
  ASSERT_TRUE(mine && other);
  EXPECT_NE(mine->cgroup_dir, other->cgroup_dir);
  EXPECT_EQ(mine->cgroup_dir->parent_path(), *group->cgroup_dir);
  EXPECT_EQ(mine->level, group->level + 1);

  // Both run in `/`, neither service's folder, so only cgroup membership can tell them apart.
  auto engine = sleeper("/", mine->cgroup_dir, std::nullopt);
  auto other_engine = sleeper("/", other->cgroup_dir, std::nullopt);
  EXPECT_EQ(end_service_engines(*group, folders.mine), 1u);
  EXPECT_TRUE(engine.wait_for(2s));
  EXPECT_FALSE(fs::exists(*mine->cgroup_dir));
  EXPECT_FALSE(other_engine.try_wait());

  // A group is removed only once its engine has ended.
  remove_service_group(*group, folders.other);
  EXPECT_TRUE(fs::exists(*other->cgroup_dir));
  ASSERT_TRUE(other_engine.terminate());
  other_engine.wait();
  remove_service_group(*group, folders.other);
  EXPECT_FALSE(fs::exists(*other->cgroup_dir));

  // Innermost first: a cgroup with child cgroups cannot be removed, so the service groups went
  // before the engine's group, and the prefix folder goes last.
  remove_app_group(*group);
  ::rmdir((*mount / root.prefix).c_str());
}

}  // namespace
}  // namespace tvx::platform
