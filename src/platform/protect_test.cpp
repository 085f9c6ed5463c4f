#include "platform/protect.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace tvx::platform {
namespace {

using tvx::testing::TempDir;

TEST(Protect, RoundTripWithAPrivateKeyFile) {
  TempDir dir;
  auto key = dir / "share" / "tunvexor" / "protect.key";
  EXPECT_FALSE(unprotect_data("anything at all, long enough to look", key));  // no key is made here
  EXPECT_FALSE(std::filesystem::exists(key));

  const std::string secret = "pässwörd \x01 with bytes";
  auto blob = protect_data(secret, key);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(blob->find("pässwörd"), std::string::npos);
  EXPECT_EQ(testing::mode_of(key), 0600u);
  EXPECT_EQ(testing::mode_of(key.parent_path()), 0700u);
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  EXPECT_EQ(unprotect_data(*blob, key).value_or("?"), secret);

  // Each protection uses a fresh nonce; the key stays the same.
  auto again = protect_data(secret, key);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);
  EXPECT_EQ(unprotect_data(*again, key).value_or("?"), secret);
  EXPECT_EQ(unprotect_data(*protect_data("", key), key).value_or("?"), "");
}

TEST(Protect, RefusesAnotherKeyAlteredBytesAndALinkedKey) {
  TempDir dir;
  auto blob = protect_data("secret", dir / "a.key");
  ASSERT_TRUE(blob);
  ASSERT_TRUE(protect_data("x", dir / "b.key"));
  EXPECT_FALSE(unprotect_data(*blob, dir / "b.key"));
  for (std::size_t i = 0; i < blob->size(); ++i) {
    std::string changed = *blob;
    changed[i] = static_cast<char>(changed[i] ^ 0x20);
    EXPECT_FALSE(unprotect_data(changed, dir / "a.key")) << i;
  }
  EXPECT_FALSE(unprotect_data(blob->substr(0, blob->size() - 1), dir / "a.key"));
  std::filesystem::create_symlink(dir / "a.key", dir / "link.key");
  EXPECT_FALSE(unprotect_data(*blob, dir / "link.key"));
  EXPECT_FALSE(protect_data("x", dir / "link.key"));
}

}  // namespace
}  // namespace tvx::platform
