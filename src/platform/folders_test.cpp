#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace tvx::platform {
namespace {

TEST(Folders, RoamingAndLocalFallBackInTurn) {
  tvx::testing::TempDir home;
  const std::string h = home.path().string();
  struct Case {
    FolderEnv env;
    std::string roaming;
    std::string local;
  } cases[] = {
      {{"/x/config", "/x/data", h}, "/x/config", "/x/data"},
      {{std::nullopt, std::nullopt, h}, h + "/.config", h + "/.local/share"},
      {{"", "", h}, h + "/.config", h + "/.local/share"},
      {{"relative", "relative", h}, h + "/.config", h + "/.local/share"},
      {{std::nullopt, std::nullopt, std::nullopt}, ".", "."},
      {{std::nullopt, std::nullopt, ""}, ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roaming_app_data(c.env), c.roaming);
    EXPECT_EQ(local_app_data(c.env), c.local);
  }
  // ~/.config taken by a file: the profile folder itself.
  tvx::testing::write_text(home / ".config", "");
  EXPECT_EQ(roaming_app_data({std::nullopt, std::nullopt, h}), h);
}

}  // namespace
}  // namespace tvx::platform
