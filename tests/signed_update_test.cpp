// Signed updates end to end: manifests signed with a key made here, served by a real local
// HTTPS server, downloaded, checked and started; and the pipe's "update" request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/async.hpp"
#include "base/base64.hpp"
#include "service/updater.hpp"
#include "support/fake_backend.hpp"
#include "support/service_process.hpp"
#include "support/update_signer.hpp"

namespace tvx::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Answer;
using test::FakeBackend;
using test::UpdateSigner;
using protocol::Manifest;

// Signs update manifests with keys made in the test, serves them with an installer body from a
// fake HTTPS server, and checks the results, files, log lines and requests. The first tests call
// verify_manifest directly. The fixture's tests run the path from manifest through checks,
// download and digest to relaunch.json and the started installer, with options that replace the
// address, key, folder and clock. The last test sends the request to the real service process.
// slurp reads a file as raw bytes and gives an empty string for a missing one.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- the signature ---------------------------------------------------------------------

TEST(VerifyManifest, RefusalsInOrder) {
  UpdateSigner signer, other;
  const auto good = signer.manifest_for("1.1.16", "installer bytes");
  ASSERT_TRUE(verify_manifest(good, signer.public_key()));

  // Changes a copy and keeps the old signature, for cases refused before the signature is compared
  // or because it no longer fits.
  auto with = [&](auto change) {
    Manifest m = good;
    change(m);
    return m;
  };
  // Signs the changed copy again, so that a refusal can come only from the changed field: 1.2.x is
  // properly signed and still a bad version.
  auto resigned = [&](auto change) {
    Manifest m = with(change);
    m.signature = signer.sign(signed_update_text(m));
    return m;
  };
  const std::string sig = good.signature;
  // The checks run in the order version, hash, signature encoding, signature length, match. A
  // signature of 64 bytes takes 88 base64 characters ending in "==". So 84 characters give 63
  // bytes, and 88 with a single "=" give 65: both decode but have the wrong length.
  const std::pair<Manifest, std::string> cases[] = {
      {resigned([](Manifest& m) { m.version = "1.2.x"; }), "bad version"},
      {resigned([](Manifest& m) { m.version = "1.1.16-beta"; }), "bad version"},
      {resigned([](Manifest& m) { m.version = "1.1.16.1.1.1.1.1.1.10"; }), "bad version"},  // 21 characters
      {resigned([](Manifest& m) { m.version = "1.1.16.1.1.1.1.1.1.1"; }), ""},  // 20 characters pass
      {with([](Manifest& m) { m.sha256.pop_back(); }), "bad hash"},
      {with([](Manifest& m) { m.sha256[3] = 'g'; }), "bad hash"},
      {with([](Manifest& m) { m.version = "bad!"; m.sha256 = "x"; }), "bad version"},  // version first
      {with([&](Manifest& m) { m.signature = sig.substr(0, 86); }), "bad signature encoding"},  // "==" left off
      {with([&](Manifest& m) { m.signature = sig.substr(0, 40) + " " + sig.substr(40); }), "bad signature encoding"},
      {with([](Manifest& m) { m.signature = std::string(84, 'A'); }),
       "bad signature"},  // 63 bytes
      {with([](Manifest& m) { m.signature = std::string(87, 'A') + "="; }), "bad signature"},  // 65 bytes
      {with([](Manifest& m) { m.size += 1; }), "signature does not match"},
      {with([](Manifest& m) { m.version = "1.1.17"; }), "signature does not match"},
      {with([&](Manifest& m) { m.signature = other.sign(signed_update_text(m)); }), "signature does not match"},
  };
  for (const auto& [m, text] : cases) {
    auto r = verify_manifest(m, signer.public_key());
    // An empty text marks a case that has to pass.
    if (text.empty()) {
      EXPECT_TRUE(r) << m.version;
      continue;
    }
    // Must be an ASSERT: error() may not be read from a result that holds a value.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), text) << m.version << " " << m.signature;
  }
  EXPECT_EQ(verify_manifest(good, other.public_key()).error(), "signature does not match");

  // Upper-case digits pass; the signed text uses the lower-case form.
  Manifest upper = good;
  // The signature is still the one made over the lower-case hash. The cast to unsigned char is
  // needed because toupper is undefined for negative values.
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_manifest(upper, signer.public_key()));
  // Blanks around the signature are trimmed, even the wide space U+3000, whereas the blank inside
  // the signature was refused above.
  for (const char* around : {" ", "\n", "\t\r\n", "\u3000"}) {
    Manifest spaced = good;
    spaced.signature = around + good.signature + around;
    EXPECT_TRUE(verify_manifest(spaced, signer.public_key())) << around;
  }
}

TEST(VerifyManifest, SignedTextMatchesAnIndependentSigner) {
  UpdateSigner signer;
  Manifest m{"1.1.16", 1234, std::string(32, 'A') + std::string(32, 'f'), "", nullptr};
  const std::string text = signed_update_text(m);
  // Five parts joined by line feeds, with none at the end. The hash is lower-cased first, so the
  // 32 A's of the manifest appear as a's; a signer that kept them would not match.
  EXPECT_EQ(text, "TUNVEXOR-UPDATE\nwindows\n1.1.16\n" + std::string(32, 'a') + std::string(32, 'f') + "\n1234");
  EXPECT_EQ(SIGNED_TEXT_TAG.size(), 15u);

  auto dir = testing::test_folder("sign");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(dir / "text", std::ios::binary) << text;
  // The option -rawin tells pkeyutl that the input is the message itself and not a finished
  // digest.
  std::string cmd = "openssl pkeyutl -sign -rawin -inkey " + signer.pem_file().string() + " -in " + (dir / "text").string() +
                    " -out " + (dir / "sig").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string raw = slurp(dir / "sig");
  ASSERT_EQ(raw.size(), 64u);
  // openssl writes the 64 raw bytes, while the manifest carries them as base64.
  m.signature = base64::encode(raw);
  EXPECT_TRUE(verify_manifest(m, signer.public_key()));
  fs::remove_all(dir);
}

// ---- the installation against a local HTTPS server ------------------------------------

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testing::test_folder("update");
    // Only the path is set here. The folder is not created, so a test can tell whether an update
    // got far enough to make it.
    folder = root / "app" / "update";
    // The test installer records its descriptors and arguments; it is the downloaded file itself.
    installer_body = "#!/bin/sh\nls /proc/self/fd | tr '\\n' ' ' > " + (root / "fds.txt").string() + "\necho \"$@\" > " +
                     (root / "ran.tmp").string() + " && mv " + (root / "ran.tmp").string() + " " +
                     (root / "ran.txt").string() + "\n";
  }
  void TearDown() override { fs::remove_all(root); }

  UpdateOptions options() {
    UpdateOptions o;
    // The extra slashes have to be dropped when the address is joined: the requests are expected
    // at /v1/update/windows without them.
    o.base_address = backend.base() + "//";
    o.ca_file = backend.ca_file();
    o.folder = folder;
    o.public_key = signer.public_key();
    o.timeout = 30s;
    // A fixed time, so that the "at" value in relaunch.json can be compared exactly.
    o.clock = [] { return std::uint64_t{1'700'000'123}; };
    o.log = [this](std::string_view line) {
      // Taken because an update may log from a thread other than the test's.
      std::lock_guard lock(log_mutex);
      log.emplace_back(line);
    };
    return o;
  }
  // Sets both answers of an update. A test that needs another manifest answer scripts that path
  // again afterwards, which replaces this one.
  void serve(const Manifest& m, Answer download) {
    backend.on("GET", "/v1/update/windows", {.status = 200, .body = UpdateSigner::to_json(m)});
    backend.on("GET", "/v1/update/windows/download", std::move(download));
  }
  std::expected<std::string, std::string> update(std::uint32_t session = 1, bool reconnect = true) {
    return run_update(session, reconnect, options());
  }
  // The file name the updater gives the download, for example Tunvexor-update-1.1.16.exe.
  fs::path installer(std::string_view version = "1.1.16") const {
    return folder / ("Tunvexor-update-" + std::string(version) + ".exe");
  }
  // Polls for up to 500 times 10 ms, about 5 s, because an update returns without waiting for the
  // installer to end. The installer writes ran.tmp and then renames it to ran.txt, so ran.txt is
  // complete as soon as it exists.
  bool wait_for(const fs::path& p) const {
    for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(p);
  }

  FakeBackend backend;
  UpdateSigner signer;
  fs::path root, folder;
  std::string installer_body;
  std::mutex log_mutex;
  std::vector<std::string> log;
};

TEST_F(UpdateTest, GoodUpdateDownloadsVerifiesRecordsAndStartsTheInstaller) {
  fs::create_directories(folder);
  // An installer left from an earlier update, which has to be gone at the end. KEEP.EXE lies
  // beside it and has to stay, which shows that the folder is not simply emptied.
  std::ofstream(folder / "Tunvexor-update-1.1.14.exe") << "old";
  std::ofstream(folder / "KEEP.EXE") << "kept";
  serve(signer.manifest_for("1.1.16", installer_body), {.status = 200, .body = installer_body});

  async::Runtime runtime(2);
  // A socket as Asio opens them, without close-on-exec: the installer must not inherit it.
  int leaked = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // A number of 3 or more lies above the standard descriptors, so an inherited socket would show
  // in the installer's list.
  ASSERT_GE(leaked, 3);
  // The reply is made from the status the reconnect flag came from, not from a second reading.
  protocol::Reply arrived;
  arrived.state = "connecting";
  arrived.ipv6_guard = true;
  // 4294967295 is the largest 32-bit session number; it has to reach relaunch.json unchanged and
  // not as -1.
  protocol::Reply reply = runtime.block_on(install_update(arrived, 4294967295u, true, options()));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.state, "connecting");
  EXPECT_EQ(reply.error, std::nullopt);
  EXPECT_EQ(reply.message, "1.1.16");
  // The state and ipv6_guard come from the status passed in, and the line ends with the one line
  // feed.
  EXPECT_EQ(protocol::write_reply(reply),
            R"({"ok":true,"state":"connecting","error":null,"message":"1.1.16","blocked":false,"kill_switch":false,)"
            R"("ipv6_guard":true,"block_ads":false,"ads_blocked":0})"
            "\n");

  // The files the installer writes may be read only after this wait, as it runs on its own once
  // started.
  ASSERT_TRUE(wait_for(root / "ran.txt"));
  // The installer gets /S as its only argument.
  EXPECT_EQ(slurp(root / "ran.txt"), "/S\n");
  // Only the standard descriptors (3 is the folder `ls` lists), none of the service's sockets.
  EXPECT_EQ(slurp(root / "fds.txt"), "0 1 2 3 ");
  ::close(leaked);
  EXPECT_EQ(slurp(installer()), installer_body);
  EXPECT_EQ(slurp(folder / "relaunch.json"), R"({"session":4294967295,"reconnect":true,"version":"1.1.16","at":1700000123})");
  EXPECT_FALSE(fs::exists(folder / "Tunvexor-update-1.1.14.exe"));
  EXPECT_TRUE(fs::exists(folder / "KEEP.EXE"));
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Only the owner may enter the folder, so no other account can exchange the installer between
  // the check and the start.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(installer().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(log, (std::vector<std::string>{"update 1.1.16: downloading", "update 1.1.16: installer started"}));

  auto requests = backend.requests();
  // Exactly two requests, the manifest first and then the download.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/update/windows");
  EXPECT_EQ(requests[1].path, "/v1/update/windows/download");
  for (const auto& r : requests) EXPECT_EQ(r.count("User-Agent"), 0u);
}

TEST_F(UpdateTest, DownloadFailuresDeleteOrKeepTheFile) {
  const std::string body = installer_body;
  struct Case {
    const char* what;
    Manifest manifest;
    Answer download;
    std::string error;
    // A body that was read but is wrong, or a refused request, leaves no file. A connection that
    // breaks off leaves the partial file in place.
    bool file_kept;
  };
  // The body sent is this text twice, so for an installer of n bytes its first half has n + 1
  // bytes, one over the signed size.
  std::string longer = body + "X";
  Case cases[] = {
      // One byte past the size in the first half of a body that then stalls: the download
      // must stop when that byte arrives, not when the server gives up.
      {"too long", signer.manifest_for("1.1.16", body), {.body = longer + longer, .stall_after_head = true},
       "download larger than expected", false},
      {"one byte short", signer.manifest_for("1.1.16", body), {.body = body.substr(1)},
       "download does not match the signed manifest", false},
      {"wrong digest", signer.manifest_for("1.1.16", body), {.body = std::string(body.size(), 'x')},
       "download does not match the signed manifest", false},
      {"early close", signer.manifest_for("1.1.16", body), {.body = body, .close_after = 10}, "", true},
      {"404", signer.manifest_for("1.1.16", body), {.status = 404, .body = "nope"}, "download: HTTP 404 Not Found", false},
  };
  for (auto& c : cases) {
    serve(c.manifest, c.download);
    // Each case compares the whole log, so lines of the case before must go.
    log.clear();
    auto r = update();
    ASSERT_FALSE(r) << c.what;
    // An empty error text marks the early close, whose message is checked only in part.
    if (!c.error.empty()) EXPECT_EQ(r.error(), c.error) << c.what;
    else EXPECT_NE(r.error().find("error reading the answer body"), std::string::npos) << r.error();
    // The 404 case runs after the early close and expects no file, so the partial file left by
    // that case has to be gone by then.
    EXPECT_EQ(fs::exists(installer()), c.file_kept) << c.what;
    // The relaunch record and the installer's start both come after the digest check, so a failed
    // download leaves neither.
    EXPECT_FALSE(fs::exists(folder / "relaunch.json")) << c.what;
    EXPECT_FALSE(fs::exists(root / "ran.txt")) << c.what;
    EXPECT_EQ(log, (std::vector<std::string>{"update 1.1.16: downloading"})) << c.what;
  }
}

TEST_F(UpdateTest, ManifestAndCheckFailuresTouchNoFile) {
  // Scripts the manifest answer and runs a whole update, so the error returned is that of the
  // first step that fails.
  auto manifest_answer = [&](Answer a) {
    backend.on("GET", "/v1/update/windows", std::move(a));
    return update();
  };
  EXPECT_EQ(manifest_answer({.status = 404, .body = "{}"}).error(), "update manifest: HTTP 404 Not Found");
  EXPECT_EQ(manifest_answer({.status = 503, .body = "{}"}).error(), "update manifest: HTTP 503 Service Unavailable");
  EXPECT_EQ(manifest_answer({.status = 599, .body = "{}"}).error(), "update manifest: HTTP 599 <unknown status code>");
  // The error of an incomplete manifest names the missing field, here size.
  EXPECT_NE(manifest_answer({.status = 200, .body = "{\"version\":\"1.1.16\"}"}).error().find("size"), std::string::npos);

  // Signs whatever it is given, so the errors below come from the content and not from the
  // signature.
  auto signed_with = [&](Manifest m) {
    m.signature = signer.sign(signed_update_text(m));
    backend.on("GET", "/v1/update/windows", {.status = 200, .body = UpdateSigner::to_json(m)});
    return update();
  };
  const std::string hash = test::sha256_hex("x");
  // The check for a newer version runs before the one for its form: 1.1.16a does not count as
  // newer and gives no_update, while 1.2.x counts as newer and is then refused as malformed.
  EXPECT_EQ(signed_with({"1.1.15", 1, hash, "", nullptr}).error(), "no_update");
  EXPECT_EQ(signed_with({"1.1.16a", 1, hash, "", nullptr}).error(), "no_update");
  EXPECT_EQ(signed_with({"1.2.x", 1, hash, "", nullptr}).error(), "bad version");
  // Sizes from 1 to MAX_INSTALLER_SIZE are accepted; 0 and one byte more than the maximum are
  // refused even when signed.
  EXPECT_EQ(signed_with({"1.1.16", 0, hash, "", nullptr}).error(), "bad size");
  EXPECT_EQ(signed_with({"1.1.16", MAX_INSTALLER_SIZE + 1, hash, "", nullptr}).error(), "bad size");
  UpdateSigner other;
  Manifest foreign{"1.1.16", 1, hash, "", nullptr};
  foreign.signature = other.sign(signed_update_text(foreign));
  EXPECT_EQ(manifest_answer({.status = 200, .body = UpdateSigner::to_json(foreign)}).error(), "signature does not match");
  EXPECT_FALSE(fs::exists(folder)) << "no folder before the checks pass";

  // The largest size passes the checks (the download is refused here).
  backend.on("GET", "/v1/update/windows/download", {.status = 404});
  EXPECT_EQ(signed_with({"1.1.16", MAX_INSTALLER_SIZE, hash, "", nullptr}).error(), "download: HTTP 404 Not Found");

  // The folder option holds either a path or an error text, and that text is returned as the
  // update's own error.
  auto no_folder = options();
  no_folder.folder = std::unexpected(std::string("no install dir"));
  Manifest m{"1.1.16", 1, hash, "", nullptr};
  m.signature = signer.sign(signed_update_text(m));
  backend.on("GET", "/v1/update/windows", {.status = 200, .body = UpdateSigner::to_json(m)});
  EXPECT_EQ(run_update(1, false, no_folder).error(), "no install dir");
  // A folder others can change is refused before the manifest is even fetched.
  auto untrusted = options();
  untrusted.folder = std::unexpected(std::string("updates refused: /home/u is writable by others than root"));
  // Nothing listens on this port, so a manifest request would give a connection error in place of
  // the folder's text.
  untrusted.base_address = "https://127.0.0.1:" + std::to_string(test::closed_port());
  EXPECT_EQ(run_update(1, false, untrusted).error(), "updates refused: /home/u is writable by others than root");

  auto offline = options();
  offline.base_address = "https://127.0.0.1:" + std::to_string(test::closed_port());
  EXPECT_FALSE(run_update(1, false, offline));
}

TEST_F(UpdateTest, RepliesAndLogLines) {
  protocol::Reply status;
  status.state = "connected";
  status.rx = 5;
  status.tx = 6;
  // An error left in the status must not reach the reply: a failure puts its own in its place and
  // a success clears it.
  status.error = "stale";
  std::vector<std::string> lines;
  LogFn log_fn = [&](std::string_view l) { lines.emplace_back(l); };

  // The text no_update is passed on as the error code. Other failures, such as bad hash, become
  // update_failed in the reply, and their text is found only in the log.
  auto no_update = update_reply(status, std::unexpected(std::string("no_update")), log_fn);
  EXPECT_FALSE(no_update.ok);
  EXPECT_EQ(no_update.error, "no_update");
  EXPECT_EQ(no_update.message, std::nullopt);
  // The counters are carried over from the status even when the update fails.
  EXPECT_EQ(no_update.rx, 5u);
  auto failed = update_reply(status, std::unexpected(std::string("bad hash")), log_fn);
  EXPECT_EQ(failed.error, "update_failed");
  auto ok = update_reply(status, std::string("1.1.16"), log_fn);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.error, std::nullopt);
  EXPECT_EQ(ok.message, "1.1.16");
  EXPECT_EQ(ok.state, "connected");
  // Only the two failures add a line here; the success adds none.
  EXPECT_EQ(lines, (std::vector<std::string>{"update: no_update", "update: bad hash"}));
}

TEST_F(UpdateTest, OneUpdateAtATime) {
  // The first update is held in its manifest request while a second one asks.
  serve(signer.manifest_for("1.1.16", installer_body), {.status = 200, .body = installer_body});
  // Replaces the manifest answer that serve() has just set with the same one held back for 1.5 s.
  backend.on("GET", "/v1/update/windows",
             {.status = 200, .body = UpdateSigner::to_json(signer.manifest_for("1.1.16", installer_body)), .delay = 1500ms});
  auto o = options();
  std::atomic<int> started{0};
  // Takes the place of starting the installer, so no process runs and the starts can be counted.
  // The counter is atomic because the first update runs on its own thread.
  o.start = [&](const fs::path&) -> std::expected<void, std::string> {
    ++started;
    return {};
  };
  std::expected<std::string, std::string> first;
  std::thread t([&] { first = run_update(1, false, o); });
  // The second call may begin only once the first has sent its request; otherwise either of them
  // could be the one refused.
  ASSERT_TRUE(backend.wait_for_requests(1));
  auto second = run_update(1, false, o);
  // Joined before first is read, because the other thread writes it.
  t.join();
  EXPECT_EQ(second.error(), "another update is already running");
  EXPECT_EQ(first, "1.1.16");
  EXPECT_EQ(backend.requests().size(), 2u);  // the second asked nothing
  EXPECT_EQ(started.load(), 1);
}

// ---- the pipe --------------------------------------------------------------------------

// The real service asks its built-in address, which a test must not reach: in a network
// namespace that has only loopback the update fails at once, and the pipe answers as it must.
TEST(UpdatePipe, FailedUpdateIsAnsweredWithUpdateFailed) {
  // The process id keeps runs at the same time from using one namespace name.
  const std::string ns = "tvx-upd-" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("ip netns add " + ns + " && ip -n " + ns + " link set lo up").c_str()), 0);
  {
    // The inner block destroys the service process before its namespace is deleted below.
    testing::ServiceProcess service({.netns = ns});
    ASSERT_TRUE(service.wait_ready()) << service.log();
    EXPECT_EQ(testing::exchange(service.socket_path(), "{\"cmd\":\"update\"}\n", 60s),
              R"({"ok":false,"state":"disconnected","error":"update_failed","message":null,"blocked":false,)"
              R"("kill_switch":false,"ipv6_guard":false,"block_ads":false,"ads_blocked":0})"
              "\n");
    // The reply says only update_failed; the reason is in the service's log.
    EXPECT_NE(service.log().find("] update: "), std::string::npos) << service.log();
    // No download line means that the update ended before the download step.
    EXPECT_EQ(service.log().find("downloading"), std::string::npos);
    service.stop();
  }
  std::system(("ip netns delete " + ns).c_str());
}

}  // namespace
}  // namespace tvx::service
