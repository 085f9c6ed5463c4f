/*
 * Points the service's folder at a temporary one through ProgramData, then reads the files back
 * from disk to check appending, truncation and the refusal of symbolic links.
 */
#include "service/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "base/testing.hpp"

namespace tvx::service {
namespace {

namespace fs = std::filesystem;

class ServiceLog : public ::testing::Test {
 protected:
  // The folder is looked up from the environment at every call, so this redirects all later opens;
  // unset, they would go to /var/lib.
  void SetUp() override { ::setenv("ProgramData", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("ProgramData"); }
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  tvx::testing::TempDir dir_;
};

TEST_F(ServiceLog, ServiceFilesAppendOrStartEmpty) {
  for (const char* line : {"a\n", "b\n"}) {
    // Each round opens afresh at offset 0, so without O_APPEND "b\n" would overwrite "a\n".
    UniqueFd fd = open_service_file("engine.log", false);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), line, 2), 2);
  }
  EXPECT_EQ(read(dir_ / "Tunvexor" / "engine.log"), "a\nb\n");
  EXPECT_TRUE(open_service_file("engine.log", true));
  EXPECT_EQ(read(dir_ / "Tunvexor" / "engine.log"), "");
}

TEST_F(ServiceLog, RefusesLinks) {
  auto folder = dir_ / "Tunvexor";
  fs::create_directories(folder);
  auto target = dir_ / "elsewhere";
  { std::ofstream(target) << "keep\n"; }
  fs::create_symlink(target, folder / "service.log");
  service_log("must not land in the link's target");
  EXPECT_EQ(read(target), "keep\n");

  // Removes the link, not its target; the folder must be empty before it can be removed itself.
  fs::remove(folder / "service.log");
  fs::remove(folder);
  fs::create_directory_symlink(dir_.path(), folder);  // the folder itself a link
  service_log("nor here");
  // Had the folder link been followed, the log would appear directly in the temporary folder.
  EXPECT_FALSE(fs::exists(dir_ / "service.log"));
}

}  // namespace
}  // namespace tvx::service
