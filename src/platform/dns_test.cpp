// The system resolver's two backends: resolv.conf in a folder of the test's own, and
// systemd-resolved as a recording stand-in on a private bus.
#include "platform/dns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>

#include "base/files.hpp"
#include "base/testing.hpp"
#include "platform/resolved_standin_testing.hpp"

namespace tvx::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The fallback text makes a missing file fail a content comparison with a readable message.
std::string read(const std::filesystem::path& p) { return files::read_file(p).value_or("<unreadable>"); }

// Equal inode and mode show that the file was moved back, not rewritten with the same text.
struct FileId {
  ino_t inode = 0;
  mode_t mode = 0;
  bool operator==(const FileId&) const = default;
};
FileId id_of(const std::filesystem::path& p) {
  // lstat, so that for a symbolic link the identity is that of the link and not of its target.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return {st.st_ino, st.st_mode};
}

// The previous text holds search and options lines, which our file never writes, so reading it
// back whole can only come from the kept file.
struct ResolvConf : ::testing::Test {
  testing::TempDir dir;
  DnsPlace place{.resolv_conf = dir / "resolv.conf"};
  const std::string previous = "# the site's own\nnameserver 192.0.2.53\nsearch example.test\noptions ndots:2\n";
};

// Walks one file through apply, a second apply, restore and a second restore. Its mode 0640
// differs from the 0644 of our file, so a restore that left our mode behind would show.
TEST_F(ResolvConf, ReplacedThenPutBackAsTheSameFile) {
  testing::write_text(place.resolv_conf, previous);
  ::chmod(place.resolv_conf.c_str(), 0640);
  auto before = id_of(place.resolv_conf);

  // Four servers, one more than the backend writes, in both address families, to check the cut-off
  // and the order.
  auto applied = resolv_conf_apply(place, "tun0", {"10.8.0.1", "fd00::1", "10.8.0.2", "10.8.0.3"});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, (AppliedDns{.backend = DnsBackend::ResolvConf, .link = "tun0"}));
  auto ours = read(place.resolv_conf);
  EXPECT_THAT(ours, StartsWith("# Tunvexor"));
  EXPECT_THAT(ours, HasSubstr("\nnameserver 10.8.0.1\nnameserver fd00::1\nnameserver 10.8.0.2\n"));
  EXPECT_THAT(ours, ::testing::Not(HasSubstr("10.8.0.3")));  // the resolver reads three
  EXPECT_EQ(id_of(place.resolv_conf).mode & 0777, 0644u);
  EXPECT_EQ(read(resolv_conf_backup(place.resolv_conf)), previous);

  // A second apply (the proxy after the pushed servers) keeps the first file kept.
  ASSERT_TRUE(resolv_conf_apply(place, "tun0", {"127.0.0.53"}));
  EXPECT_THAT(read(place.resolv_conf), HasSubstr("nameserver 127.0.0.53\n"));
  EXPECT_EQ(read(resolv_conf_backup(place.resolv_conf)), previous);

  ASSERT_TRUE(resolv_conf_restore(place));
  EXPECT_EQ(read(place.resolv_conf), previous);
  // Holds because the backup is a hard link to the original inode and the restore renames it back
  // into place.
  EXPECT_EQ(id_of(place.resolv_conf), before);  // the very file, mode and all
  EXPECT_FALSE(std::filesystem::exists(resolv_conf_backup(place.resolv_conf)));
  // With no backup and a file lacking our marker, the restore changes nothing and still succeeds.
  ASSERT_TRUE(resolv_conf_restore(place));  // nothing left to do
  EXPECT_EQ(read(place.resolv_conf), previous);
}

// Two starting states in turn: resolv.conf as a symbolic link, then no resolv.conf at all.
TEST_F(ResolvConf, ALinkStaysALinkAndNoFileStaysNoFile) {
  testing::write_text(dir / "stub.conf", previous);
  std::filesystem::create_symlink("stub.conf", place.resolv_conf);
  ASSERT_TRUE(resolv_conf_apply(place, "tun0", {"10.8.0.1"}));
  EXPECT_FALSE(std::filesystem::is_symlink(place.resolv_conf));
  EXPECT_EQ(read(dir / "stub.conf"), previous);  // never written through the link
  ASSERT_TRUE(resolv_conf_restore(place));
  ASSERT_TRUE(std::filesystem::is_symlink(place.resolv_conf));
  // The target is still the relative text "stub.conf": the link itself was kept, not a copy of
  // what it points to.
  EXPECT_EQ(std::filesystem::read_symlink(place.resolv_conf), "stub.conf");

  // Removes the link, so the next apply finds nothing to keep and makes no backup; the restore
  // then has to delete our file.
  std::filesystem::remove(place.resolv_conf);
  ASSERT_TRUE(resolv_conf_apply(place, "tun0", {"10.8.0.1"}));
  ASSERT_TRUE(resolv_conf_restore(place));
  EXPECT_FALSE(std::filesystem::exists(place.resolv_conf));
}

TEST_F(ResolvConf, AFileSomeoneElseWroteMeanwhileStays) {
  testing::write_text(place.resolv_conf, previous);
  ASSERT_TRUE(resolv_conf_apply(place, "tun0", {"10.8.0.1"}));
  // Stands for another program replacing our file. Its text lacks our marker, so the restore
  // leaves it and only drops the backup, now outdated.
  ASSERT_TRUE(files::write_file_atomic(place.resolv_conf, "nameserver 198.51.100.1\n", 0644));
  ASSERT_TRUE(resolv_conf_restore(place));
  EXPECT_EQ(read(place.resolv_conf), "nameserver 198.51.100.1\n");
  EXPECT_FALSE(std::filesystem::exists(resolv_conf_backup(place.resolv_conf)));
}

TEST_F(ResolvConf, RefusesWhatIsNotAnAddressAndNothingToApply) {
  testing::write_text(place.resolv_conf, previous);
  EXPECT_FALSE(resolv_conf_apply(place, "tun0", {}));
  // The embedded newline would put a second directive into the file. inet_pton judges the whole
  // string, so an address followed by anything else is refused.
  auto refused = resolv_conf_apply(place, "tun0", {"10.8.0.1\nsearch evil.test"});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("not a numeric address"));
  EXPECT_EQ(read(place.resolv_conf), previous);
  // The servers are checked before the disk is touched, so a refusal leaves no backup either.
  EXPECT_FALSE(std::filesystem::exists(resolv_conf_backup(place.resolv_conf)));
}

TEST_F(ResolvConf, AStartAfterACrashPutsThePreviousFileBack) {
  testing::write_text(place.resolv_conf, previous);
  // The result is not kept, as after a crash: recovery has only the files to go by.
  ASSERT_TRUE(resolv_conf_apply(place, "tun0", {"10.8.0.1"}));
  EXPECT_THAT(recover_tunnel_dns(place), IsEmpty());  // no bus here: the resolver part is skipped
  EXPECT_EQ(read(place.resolv_conf), previous);
}

// The resolver backend: exact methods and arguments, and the undo on every way out.
struct Resolved : ::testing::Test {
  testing::TempDir dir;
  testing::PrivateBus bus{dir.path()};
  // Uses `dir` and `bus`, so it must be declared after them; members are built in declaration
  // order.
  DnsPlace place{.bus_address = bus.address(), .resolv_conf = dir / "resolv.conf", .resolved_record = dir / "link"};
  // The loopback interface gives a real index without creating an interface for the test.
  const int lo = static_cast<int>(::if_nametoindex("lo"));
  const std::string idx = std::to_string(lo);

  void SetUp() override {
    // Skipping in SetUp keeps the test body from running without a bus.
    if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
    testing::write_text(place.resolv_conf, "nameserver 192.0.2.53\n");
  }
  std::vector<std::string> applied_calls(const std::string& servers) const {
    return {"SetLinkDNS " + idx + " [" + servers + "]", "SetLinkDomains " + idx + " [. true]",
            "SetLinkDefaultRoute " + idx + " true"};
  }
};

TEST_F(Resolved, DetectedByItsNameAndGivenTheLinkServersRoutingDomainAndDefaultRoute) {
  auto running = resolved_running(place.bus_address);
  ASSERT_TRUE(running) << running.error();
  // The bus answers but nobody owns the resolver's name yet: a successful answer of false, not an
  // error.
  EXPECT_FALSE(*running);
  {
    // Not running: the file is the backend.
    auto applied = apply_tunnel_dns(place, "lo", {"10.8.0.1"});
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->backend, DnsBackend::ResolvConf);
    ASSERT_TRUE(restore_tunnel_dns(place, *applied));
  }

  testing::ResolvedStandIn resolved(bus.address());
  ASSERT_TRUE(resolved.ready());
  // Comparing the expected with true demands both a value and that the value is true.
  EXPECT_EQ(resolved_running(place.bus_address), true);
  auto applied = apply_tunnel_dns(place, "lo", {"10.8.0.1", "fd00::1"});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, (AppliedDns{.backend = DnsBackend::Resolved, .ifindex = lo, .link = "lo"}));
  // 2 and 10 are the Linux values of AF_INET and AF_INET6, as sent in each server entry.
  EXPECT_EQ(resolved.calls(), applied_calls("2 10.8.0.1, 10 fd00::1"));
  EXPECT_EQ(read(place.resolv_conf), "nameserver 192.0.2.53\n");  // the file is left alone
  EXPECT_TRUE(std::filesystem::exists(place.resolved_record));

  resolved.clear();
  ASSERT_TRUE(restore_tunnel_dns(place, *applied));
  EXPECT_THAT(resolved.calls(), ElementsAre("RevertLink " + idx));
  EXPECT_FALSE(std::filesystem::exists(place.resolved_record));
}

TEST_F(Resolved, AFailedStepRevertsTheLinkAtOnce) {
  // Each pass makes one of the three calls fail, so the undo is checked after zero, one and two
  // settings have succeeded.
  for (const char* failing : {"SetLinkDNS", "SetLinkDomains", "SetLinkDefaultRoute"}) {
    SCOPED_TRACE(failing);
    testing::ResolvedStandIn resolved(bus.address(), {failing});
    ASSERT_TRUE(resolved.ready());
    auto applied = resolved_apply(place, "lo", {"10.8.0.1"});
    ASSERT_FALSE(applied);
    // call() starts its error text with the method name, which is how the failed step is
    // recognised.
    EXPECT_THAT(applied.error(), HasSubstr(failing));
    auto calls = resolved.calls();
    ASSERT_FALSE(calls.empty());
    // The revert has to come last: a setting made after it would remain on the link.
    EXPECT_EQ(calls.back(), "RevertLink " + idx);
    // The record is gone only because this revert succeeded.
    EXPECT_FALSE(std::filesystem::exists(place.resolved_record));
  }
}

TEST_F(Resolved, AStartAfterACrashRevertsTheRecordedLinkWhileItIsTheSameOne) {
  testing::ResolvedStandIn resolved(bus.address());
  ASSERT_TRUE(resolved.ready());
  ASSERT_TRUE(resolved_apply(place, "lo", {"10.8.0.1"}));
  resolved.clear();
  // Recovery finds the link through the record file alone.
  EXPECT_THAT(recover_tunnel_dns(place), IsEmpty());
  EXPECT_THAT(resolved.calls(), ElementsAre("RevertLink " + idx));
  EXPECT_FALSE(std::filesystem::exists(place.resolved_record));

  // The recorded index now names another interface (or none): the link went with its tunnel.
  resolved.clear();
  // The index is that of lo but the name is not, as when an index was reused. The name check
  // fails, so no call reaches the resolver and the record is just removed.
  testing::write_text(place.resolved_record, idx + " tun-gone\n");
  EXPECT_THAT(recover_tunnel_dns(place), IsEmpty());
  EXPECT_THAT(resolved.calls(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(place.resolved_record));
}

TEST_F(Resolved, AnUnreachableBusIsAnError) {
  DnsPlace nowhere = place;
  nowhere.bus_address = "unix:path=" + (dir / "none").string();
  // This tests whether the expected holds a value, so it passes on an error; a plain answer of
  // false would fail it.
  EXPECT_FALSE(resolved_running(nowhere.bus_address));
  // Without a resolver to ask, the file is the backend.
  auto applied = apply_tunnel_dns(nowhere, "lo", {"10.8.0.1"});
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->backend, DnsBackend::ResolvConf);
  // Works without a bus because the stored backend sends it straight to the file.
  ASSERT_TRUE(restore_tunnel_dns(nowhere, *applied));
}

}  // namespace
}  // namespace tvx::platform
