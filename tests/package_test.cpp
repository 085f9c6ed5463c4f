// The Debian package as CPack makes it from this build: the executable where the systemd unit
// and the desktop entry look for it, with the application's module beside it, the unit, the entry
// and its icon in every hicolor size; and the package as Debian's lintian judges it, clean but for
// the vendor's files under /opt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "support/netns.hpp"

namespace tvx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string read(const std::filesystem::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

TEST(DebianPackage, HoldsTheExecutableWithItsApplicationModuleTheUnitTheDesktopEntryAndTheIcons) {
  testing::TempDir out;
  const std::filesystem::path build = std::filesystem::path(TVX_EXE).parent_path();
  ASSERT_EQ(test::sh("cpack -G DEB --config " + (build / "CPackConfig.cmake").string() + " -B " + out.path().string() +
                     " >" + (out / "cpack.log").string() + " 2>&1"),
            0)
      << read(out / "cpack.log");
  const auto deb = out / "tunvexor_1.1.15_amd64.deb";
  ASSERT_TRUE(std::filesystem::exists(deb)) << read(out / "cpack.log");
  const auto root = out / "root";
  ASSERT_EQ(test::sh("dpkg-deb -x " + deb.string() + " " + root.string()), 0);

  const auto exe = root / "opt/tunvexor/tunvexor";
  ASSERT_TRUE(std::filesystem::exists(exe));
  EXPECT_NE(std::filesystem::status(exe).permissions() & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
  // The application role's module sits beside it; only the module needs the window's libraries,
  // so the service role never maps them.
  const auto module = root / "opt/tunvexor/tunvexor-app.so";
  ASSERT_TRUE(std::filesystem::exists(module));
  const std::string exe_needs = test::sh_output("readelf -d " + exe.string() + " | grep NEEDED");
  EXPECT_THAT(exe_needs, HasSubstr("libnftnl"));
  EXPECT_THAT(exe_needs, Not(HasSubstr("libgtk"))) << exe_needs;
  EXPECT_THAT(exe_needs, Not(HasSubstr("libwebkit2gtk"))) << exe_needs;
  const std::string module_needs = test::sh_output("readelf -d " + module.string() + " | grep NEEDED");
  EXPECT_THAT(module_needs, HasSubstr("libwebkit2gtk-4.1")) << module_needs;
  EXPECT_THAT(read(root / "usr/lib/systemd/system/tunvexor.service"),
              HasSubstr("\nExecStart=/opt/tunvexor/tunvexor --service\n"));
  const std::string entry = read(root / "usr/share/applications/tunvexor.desktop");
  EXPECT_THAT(entry, HasSubstr("\nExec=/opt/tunvexor/tunvexor\n"));
  EXPECT_THAT(entry, HasSubstr("\nIcon=tunvexor\n"));
  for (const char* size : {"16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256"}) {
    EXPECT_TRUE(std::filesystem::exists(root / "usr/share/icons/hicolor" / size / "apps/tunvexor.png")) << size;
  }
  EXPECT_TRUE(std::filesystem::exists(root / "usr/share/icons/hicolor/scalable/apps/tunvexor.svg"));

  const std::string control = test::sh_output("dpkg-deb -f " + deb.string() + " Package Version Depends");
  EXPECT_THAT(control, HasSubstr("Package: tunvexor"));
  EXPECT_THAT(control, HasSubstr("Version: 1.1.15"));
  // Computed from what the binary links (the tray's menu library among them), versioned.
  for (const char* library : {"libc6 (>=", "libsystemd0 (>=", "libwebkit2gtk-4.1-0 (>=", "libdbusmenu-glib4 (>="}) {
    EXPECT_THAT(control, HasSubstr(library));
  }
  EXPECT_THAT(control, HasSubstr("openvpn"));
  EXPECT_THAT(control, HasSubstr("nftables"));
  EXPECT_THAT(test::sh_output("dpkg-deb -I " + deb.string()), HasSubstr("postinst"));
  EXPECT_TRUE(std::filesystem::exists(root / "usr/share/doc/tunvexor/copyright"));
  EXPECT_TRUE(std::filesystem::exists(root / "usr/share/doc/tunvexor/changelog.gz"));
  EXPECT_EQ(test::sh_output("readelf -S " + exe.string() + " | grep -c '\\.symtab'"), "0\n") << "not stripped";

  // Every error and warning lintian reports, but the /opt layout a vendor package keeps.
  std::stringstream report(test::sh_output("lintian " + deb.string() + " 2>/dev/null"));
  std::vector<std::string> tags;
  for (std::string line; std::getline(report, line);) {
    if (line.starts_with("E: ") || line.starts_with("W: ")) {
      if (line.find(": dir-or-file-in-opt ") == std::string::npos) tags.push_back(line);
    }
  }
  EXPECT_THAT(tags, ::testing::IsEmpty());
}

}  // namespace
}  // namespace tvx
