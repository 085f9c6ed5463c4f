// The application role loads its module from the executable's own folder and nowhere else; the
// service role needs no module at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing.hpp"
#include "support/netns.hpp"
#include "support/service_process.hpp"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(AppModule, AnExecutableWithoutItsModuleSaysSoAndEndsWith101EvenWithOneOnTheSearchPath) {
  testing::TempDir alone, elsewhere;
  std::error_code ec;
  fs::create_hard_link(TVX_EXE, alone / "tunvexor", ec);
  if (ec) fs::copy_file(TVX_EXE, alone / "tunvexor");
  // The built module in the working folder and on the library path: neither may be taken.
  fs::copy_file(fs::path(TVX_EXE).parent_path() / "tunvexor-app.so", elsewhere / "tunvexor-app.so");
  const std::string command = "cd " + elsewhere.path().string() + " && LD_LIBRARY_PATH=" + elsewhere.path().string() +
                              " DISPLAY= WAYLAND_DISPLAY= " + (alone / "tunvexor").string() + " 2>" +
                              (alone / "err").string();
  EXPECT_EQ(test::sh(command), 101);
  std::ifstream in(alone / "err");
  const std::string err{std::istreambuf_iterator<char>(in), {}};
  EXPECT_THAT(err, HasSubstr("tunvexor: the application module " + (alone / "tunvexor-app.so").string() +
                             " cannot be loaded"));

  // The service role of the same lone executable starts and answers.
  testing::ServiceProcess service({.program = (alone / "tunvexor").string()});
  ASSERT_TRUE(service.wait_ready()) << service.log();
  EXPECT_THAT(testing::exchange(service.socket_path(), "{\"cmd\":\"status\"}\n"), HasSubstr("\"ok\":true"));
  EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace tvx
