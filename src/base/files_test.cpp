/*
 * Exercises the file functions on real files in a TempDir, checking names, modes, contents and
 * error texts. Failures are provoked through the file system itself, for example with a folder in
 * the target's place or a missing parent. Where a link to another file lies in a writer's way, the
 * test also reads that file to show that its contents were kept.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "base/testing.hpp"

namespace tvx::files {
namespace {

using tvx::testing::TempDir;

TEST(Files, TemporaryPathReplacesTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/config.json", "/d/config.tmp"}, {"/d/servers_v3.json", "/d/servers_v3.tmp"},
      {"/d/a.b.c", "/d/a.b.tmp"},          {"/d/noext", "/d/noext.tmp"},
      {"/d/.hidden", "/d/.hidden.tmp"},    {"/d.x/name", "/d.x/name.tmp"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(temporary_path(in), out) << in;
}

TEST(Files, FollowLinksToTheFinalName) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_symlink("a/one", dir / "start");               // relative to its folder
  std::filesystem::create_symlink(dir / "a" / "two", dir / "a" / "one");  // absolute
  // The walk goes from start to a/one to a/two, where ENOENT ends it with that name as the result.
  EXPECT_EQ(follow_links(dir / "start").value_or(""), dir / "a" / "two");  // need not exist
  EXPECT_EQ(follow_links(dir / "plain").value_or(""), dir / "plain");
  // Two links that name each other have no end, so the hop limit must stop the walk.
  std::filesystem::create_symlink("loop2", dir / "loop1");
  std::filesystem::create_symlink("loop1", dir / "loop2");
  EXPECT_FALSE(follow_links(dir / "loop1"));
}

TEST(Files, SetAsideNeverReplacesAnEarlierCopy) {
  TempDir dir;
  const auto file = dir / "f";
  for (const char* text : {"one", "two", "three"}) {
    std::filesystem::remove(file);  // replaced, as every save does (a copy may share the file's data)
    testing::write_text(file, text);
    auto copy = set_aside(file, ".kept", Aside::copy);
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(testing::read_text(*copy), text);
    EXPECT_EQ(testing::read_text(file), text);  // a copy leaves the file in place
  }
  EXPECT_EQ(testing::read_text(dir / "f.kept"), "one");
  EXPECT_EQ(testing::read_text(dir / "f.kept-3"), "three");
  // The three copies hold f.kept, f.kept-2 and f.kept-3, so the move gets the fourth name.
  auto moved = set_aside(file, ".kept", Aside::move);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, dir / "f.kept-4");
  EXPECT_FALSE(std::filesystem::exists(file));
  // A missing source gives ENOENT, not EEXIST, so the search stops at its first name.
  EXPECT_FALSE(set_aside(dir / "absent", ".kept", Aside::move));
}

TEST(Files, AtomicWriteReplacesTheTargetPrivately) {
  TempDir dir;
  auto target = dir / "config.json";
  testing::write_text(target, "old");
  // Neither this longer text nor the wide mode set below may reach the target.
  testing::write_text(dir / "config.tmp", "stale leftover");
  ::chmod((dir / "config.tmp").c_str(), 0666);
  ASSERT_TRUE(write_file_atomic(target, "new contents"));
  EXPECT_EQ(testing::read_text(target), "new contents");
  EXPECT_EQ(testing::mode_of(target), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "config.tmp"));
}

TEST(Files, FailedMoveKeepsTheTemporaryFileAndTheTarget) {
  TempDir dir;
  // A non-empty folder cannot be replaced by a file: the rename fails after a complete write.
  auto target = dir / "config.json";
  std::filesystem::create_directories(target / "inside");
  auto r = write_file_atomic(target, "{}");
  ASSERT_FALSE(r);
  // The temporary file was complete and the rename failed with EISDIR, so the message names the
  // target.
  EXPECT_EQ(r.error(), "Cannot save " + target.string() + ": Is a directory");
  EXPECT_EQ(testing::read_text(dir / "config.tmp"), "{}");
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
}

TEST(Files, FailedWriteNamesTheTemporaryFile) {
  TempDir dir;
  // The parent is missing: the unlink gets ENOENT, which is allowed, and the open is the first
  // call to fail. Hence the temporary name in the message.
  auto target = dir / "missing" / "servers_v3.json";
  auto r = write_file_atomic(target, "[]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot write " + (dir / "missing" / "servers_v3.tmp").string() + ": No such file or directory");
}

TEST(Files, AtomicWriteNeverFollowsALinkAtTheTemporaryName) {
  TempDir dir;
  testing::write_text(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir / "config.tmp");
  // The unlink removes the link itself, not the file behind it, and the open then makes a plain
  // file.
  ASSERT_TRUE(write_file_atomic(dir / "config.json", "data"));
  EXPECT_EQ(testing::read_text(dir / "victim"), "keep");
  EXPECT_EQ(testing::read_text(dir / "config.json"), "data");
}

TEST(Files, PrivateWriteReplacesInPlaceAndNeverFollowsALink) {
  TempDir dir;
  // Longer than the text written below, so that a missing truncation would leave a visible tail of
  // x.
  testing::write_text(dir / "auth.txt", std::string(100, 'x'));
  ::chmod((dir / "auth.txt").c_str(), 0644);
  testing::write_text(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir / "link.txt");
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_symlink(dir / "real", dir / "folder-link");

  UniqueFd folder = open_dir(dir.path());
  ASSERT_TRUE(folder);
  // Both settings must give the same file; they differ only in the flush and the checked close.
  for (Sync sync : {Sync::no, Sync::yes}) {
    ASSERT_TRUE(write_private_file(folder.get(), "auth.txt", "alice\nsecret\n", sync));
    EXPECT_EQ(testing::read_text(dir / "auth.txt"), "alice\nsecret\n");  // emptied first
    EXPECT_EQ(testing::mode_of(dir / "auth.txt"), 0600u);                  // narrowed
  }
  ASSERT_TRUE(write_private_file(folder.get(), "new.txt", "n", Sync::no));
  EXPECT_EQ(testing::mode_of(dir / "new.txt"), 0600u);

  // O_NOFOLLOW makes the open fail with ELOOP, whose text is expected below.
  auto linked = write_private_file(folder.get(), "link.txt", "data", Sync::yes);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Too many levels of symbolic links");  // the system's text alone
  EXPECT_EQ(testing::read_text(dir / "victim"), "keep");
  // Refused although the link leads to a real folder.
  EXPECT_FALSE(open_dir(dir / "folder-link"));
  EXPECT_FALSE(open_dir(dir / "missing"));
}

TEST(Files, ReadFileRefusesLinksFoldersAndOversize) {
  TempDir dir;
  testing::write_text(dir / "f", "12345");
  std::filesystem::create_symlink(dir / "f", dir / "link");
  EXPECT_EQ(read_file(dir / "f").value_or("?"), "12345");
  EXPECT_FALSE(read_file(dir / "link"));
  // A folder can be opened for reading, so it is the file type test that refuses it.
  EXPECT_FALSE(read_file(dir.path()));
  // Five bytes against a limit of four: refused by the reported size, before any read.
  EXPECT_FALSE(read_file(dir / "f", 4));
  EXPECT_FALSE(read_file(dir / "absent"));
}

TEST(Files, PrivateDirIsCreated0700) {
  TempDir dir;
  auto d = dir / "a" / "b";
  ASSERT_TRUE(ensure_private_dir(d));
  // "a" was missing too and was made with the default mode; only the last folder gets 0700.
  EXPECT_EQ(testing::mode_of(d), 0700u);
  // The second call meets EEXIST, which counts as success.
  EXPECT_TRUE(ensure_private_dir(d));
}

// The texts are the C library's own, so messages built on them read as strerror's did.
TEST(Files, ErrnoTexts) {
  // 9999 stands for an errno the system does not know; its fallback text must match as well.
  for (int err : {ENOENT, EAGAIN, ENAMETOOLONG, 9999}) {
    SCOPED_TRACE(err);
    const std::string plain = std::strerror(err);
    EXPECT_EQ(errno_text(err), plain);
    EXPECT_EQ(errno_text("cannot open x", err), "cannot open x: " + plain);
    EXPECT_EQ(errno_text_numbered("cannot open x", err), "cannot open x: " + plain + " (errno " + std::to_string(err) + ")");
  }
  EXPECT_EQ(errno_text_numbered("socket", ENOENT), "socket: No such file or directory (errno 2)");
}

}  // namespace
}  // namespace tvx::files
