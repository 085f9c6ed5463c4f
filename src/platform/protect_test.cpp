/*
 * Checks that protected data opens only with the key that made it, and how a key file is created,
 * refused or replaced. Each test passes key paths inside its own TempDir, so the default per-user
 * key stays out of play. protect_data runs first wherever a key is needed, since unprotect_data
 * makes none.
 */
#include "platform/protect.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/testing.hpp"

namespace tvx::platform {
namespace {

using tvx::testing::TempDir;

TEST(Protect, RoundTripWithAPrivateKeyFile) {
  TempDir dir;
  auto key = dir / "share" / "tunvexor" / "protect.key";
  // Long enough for the size check, but the first byte is not version 1, so it is refused before
  // the key file is read.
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
  // Empty input gives 1 + 12 + 16 = 29 bytes, the shortest blob accepted; "?" tells a failure from
  // an empty result.
  EXPECT_EQ(unprotect_data(*protect_data("", key), key).value_or("?"), "");
}

TEST(Protect, RefusesAnotherKeyAlteredBytesAndALinkedKey) {
  TempDir dir;
  auto blob = protect_data("secret", dir / "a.key");
  ASSERT_TRUE(blob);
  // b.key must exist, or the next refusal would only show a missing key.
  ASSERT_TRUE(protect_data("x", dir / "b.key"));
  EXPECT_FALSE(unprotect_data(*blob, dir / "b.key"));
  // 35 bytes: index 0 is the version, 1-12 the nonce, 13-18 the ciphertext, 19-34 the tag.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    std::string changed = *blob;
    changed[i] = static_cast<char>(changed[i] ^ 0x20);
    EXPECT_FALSE(unprotect_data(changed, dir / "a.key")) << i;
  }
  // 34 bytes still pass the size check, so it is the tag check that refuses them.
  EXPECT_FALSE(unprotect_data(blob->substr(0, blob->size() - 1), dir / "a.key"));
  std::filesystem::create_symlink(dir / "a.key", dir / "link.key");
  EXPECT_FALSE(unprotect_data(*blob, dir / "link.key"));
}

TEST(Protect, DamagedKeyIsSetAsideAndANewOneMade) {
  TempDir dir;
  const auto key = dir / "protect.key";
  ASSERT_TRUE(protect_data("x", dir / "good.key"));
  const std::function<void()> damages[] = {
      [&] { testing::write_text(key, "short"); },
      [&] { testing::write_text(key, std::string(33, 'k')); },
      [&] { testing::write_text(key, ""); },
      [&] { std::filesystem::create_symlink(dir / "good.key", key); },
      [&] { std::filesystem::create_directory(key); },
  };
  std::size_t n = 0;
  for (const auto& damage : damages) {
    ++n;
    damage();
    // symlink_status does not follow links, so the fourth case records a link, not its target.
    const auto before = std::filesystem::symlink_status(key).type();
    auto blob = protect_data("secret", key);
    ASSERT_TRUE(blob) << n << ": " << blob.error();
    EXPECT_EQ(unprotect_data(*blob, key).value_or("?"), "secret") << n;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(key))) << n;
    EXPECT_EQ(std::filesystem::file_size(key), 32u) << n;
    EXPECT_EQ(testing::mode_of(key), 0600u) << n;
    // Each damaged key is kept under a name of its own, as it was.
    auto aside = dir / ("protect.key.damaged" + (n == 1 ? std::string() : "-" + std::to_string(n)));
    EXPECT_EQ(std::filesystem::symlink_status(aside).type(), before) << n;
    // Frees the name for the next case: create_symlink fails on an existing one.
    std::filesystem::remove(key);
  }
  EXPECT_EQ(testing::read_text(dir / "protect.key.damaged"), "short");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "protect.key.damaged-4"));
  EXPECT_EQ(std::filesystem::file_size(dir / "good.key"), 32u);  // a linked key's target is left alone
}

}  // namespace
}  // namespace tvx::platform
