/*
 * Checks the engine's search order on both platforms and the rules for its work folder. The
 * Windows order depends on nothing but its inputs, so a map stands in for the environment. The
 * Linux cases use real folders named after the process id, and the work folder test needs root
 * because it builds its parent under /run.
 */
#include "service/engine_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace tvx::service {
namespace {
namespace fs = std::filesystem;

// std::less<> lets find take the string_view without building a string.
EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(EnginePaths, WindowsSearchOrder) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string second;
  };
  const Case cases[] = {
      {{{"ProgramW6432", "D:\\P64"}, {"ProgramFiles", "D:\\P"}}, "D:\\P64\\OpenVPN\\bin\\openvpn.exe"},
      {{{"ProgramFiles", "D:\\P"}}, "D:\\P\\OpenVPN\\bin\\openvpn.exe"},
      {{}, "C:\\Program Files\\OpenVPN\\bin\\openvpn.exe"},
      {{{"ProgramW6432", ""}}, "\\OpenVPN\\bin\\openvpn.exe"},  // an empty value counts
      {{{"ProgramW6432", "\xff"}, {"ProgramFiles", "E:\\"}}, "E:\\\\OpenVPN\\bin\\openvpn.exe"},
  };
  for (const auto& c : cases) {
    auto got = windows_engine_candidates("C:\\Apps\\Tunvexor", env_of(c.env));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "C:\\Apps\\Tunvexor\\engine\\bin\\openvpn.exe");
    EXPECT_EQ(got[1], c.second);
  }
  EXPECT_TRUE(windows_engine_candidates(std::nullopt, env_of({{"ProgramFiles", "D:\\P"}})).empty());
}

TEST(EnginePaths, LinuxSearchOrderPrefersTheCopyBesideTheProgram) {
  fs::path dir = fs::temp_directory_path() / ("tvx-ep-" + std::to_string(::getpid()));
  fs::create_directories(dir / "engine" / "bin");
  auto candidates = engine_candidates(dir);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[1], "/usr/sbin/openvpn");
  // Asked before the file is written, to show that existing folders alone do not make a candidate
  // count.
  EXPECT_EQ(first_existing({dir / "engine" / "bin" / "openvpn"}), std::nullopt);
  std::ofstream(dir / "engine" / "bin" / "openvpn") << "x";
  EXPECT_EQ(first_existing(candidates), dir / "engine" / "bin" / "openvpn");
  EXPECT_TRUE(engine_candidates(std::nullopt).empty());
  fs::remove_all(dir);
  auto self = own_executable();
  ASSERT_TRUE(self);
  EXPECT_TRUE(fs::exists(*self));
}

TEST(EnginePaths, WorkDirIsRootsAloneAndNeverUnderAWorldWritableFolder) {
  EXPECT_FALSE(engine_work_dir_in("/tmp"));
  EXPECT_FALSE(engine_work_dir_in("relative"));
  // A root-only parent of our own, under /run (root's, not writable by others).
  fs::path root = fs::path("/run") / ("tvx-ep-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  auto dir = engine_work_dir_in(root);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, root / "Tunvexor");
  EXPECT_FALSE(fs::exists(*dir));  // not created by the look-up

  auto made = make_engine_work_dir(root);
  ASSERT_TRUE(made) << made.error();
  struct stat st {};
  ASSERT_EQ(::lstat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // 0755 lets others read the folder, which is enough for a refusal although they cannot write to
  // it.
  ASSERT_EQ(::chmod(made->c_str(), 0755), 0);
  EXPECT_FALSE(engine_work_dir_in(root));
  fs::remove(*made);
  // The target /tmp is a real folder, but lstat sees the link itself.
  fs::create_symlink("/tmp", *made);
  EXPECT_FALSE(engine_work_dir_in(root));
  fs::remove(*made);
  // Nothing is left at the work folder's name by now, so the refusal can only come from the
  // parent's mode 0777.
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  EXPECT_FALSE(engine_work_dir_in(root));
  fs::remove_all(root);
}

}  // namespace
}  // namespace tvx::service
