#include "platform/pipe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/testing.hpp"
#include "base/unix_address.hpp"

namespace tvx::platform {
namespace {

std::string read_proc_self(const char* name) {
  std::ifstream in(std::string("/proc/self/") + name);
  std::string v;
  in >> v;
  return v;
}

// A process that connects to the pipe as `uid`, in a login session of its own when `login_uid`
// is given (writing the audit login uid starts one). It stays until `release` or the record
// goes; `session` is its audit session as it reads it itself.
class Client {
 public:
  Client(const std::string& path, uid_t uid, std::optional<std::uint32_t> login_uid) {
    const auto addr = unix_path_address(path);
    EXPECT_TRUE(addr) << path;
    int report[2], hold[2];
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(hold[1]);
      if (login_uid && read_proc_self("loginuid") != std::to_string(*login_uid)) {
        std::ofstream("/proc/self/loginuid") << *login_uid;
      }
      std::string own = read_proc_self("sessionid") + "\n";
      if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(90);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (!addr || ::connect(fd, addr->get(), addr->len) != 0) ::_exit(91);
      if (::write(report[1], own.data(), own.size()) < 0) ::_exit(92);
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    std::string line;
    char c;
    while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(report[0]);
    session = line.empty() ? UNKNOWN_SESSION : static_cast<std::uint32_t>(std::stoul(line));
  }
  ~Client() { release(); }
  // Lets the process end and waits until it is gone.
  void release() {
    if (pid_ <= 0) return;
    ::close(hold_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::uint32_t session = UNKNOWN_SESSION;

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

TEST(PipeListener, UnusablePathIsNamedInTheFailure) {
  for (const std::string& path : {std::string(), "/tmp/" + std::string(200, 'p')}) {
    auto made = create_pipe_listener(path);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "pipe path too long: " + path);
  }
}

class PeerCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = create_pipe_listener(path);
    ASSERT_TRUE(made) << made.error();
    listener = std::move(*made);
  }
  UniqueFd accept_one() {
    pollfd p{listener.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    return UniqueFd(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  tvx::testing::TempDir dir;
  std::string path = (dir / "run" / "TunvexorService").string();
  PipeListener listener;
};

// Root is admitted on its uid; another user only in a login session. The session is the one of
// the very process that connected, also when it is looked up later.
TEST_F(PeerCheck, AdmitsRootAndLoginSessionsAndFindsTheirSession) {
  struct Case {
    const char* what;
    uid_t uid;
    std::optional<std::uint32_t> login_uid;
    bool admitted;
  };
  for (const Case& c : {Case{"root", 0, std::nullopt, true}, Case{"root signed in", 0, 0u, true},
                        Case{"a user signed in", 65534, 65534u, true}, Case{"a daemon", 65534, std::nullopt, false}}) {
    SCOPED_TRACE(c.what);
    Client client(path, c.uid, c.login_uid);
    UniqueFd conn = accept_one();
    ASSERT_TRUE(conn);
    auto peer = identify_peer(conn.get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->uid, c.uid);
    EXPECT_EQ(admitted(*peer), c.admitted);
    if (c.login_uid) {
      EXPECT_NE(client.session, UNKNOWN_SESSION);
      if (c.uid != 0) {
        EXPECT_EQ(peer->login_uid, *c.login_uid);
      }
    }
    EXPECT_EQ(peer_session(conn.get(), *peer), client.session);
  }
}

// Once the client has gone its pid may name another process: the session is then unknown, never
// that process's.
TEST_F(PeerCheck, NoSessionOnceTheClientHasGone) {
  for (uid_t uid : {0u, 65534u}) {
    Client client(path, uid, uid);
    UniqueFd conn = accept_one();
    ASSERT_TRUE(conn);
    auto peer = identify_peer(conn.get());
    ASSERT_TRUE(peer);
    ASSERT_NE(client.session, UNKNOWN_SESSION);
    client.release();
    EXPECT_EQ(peer_session(conn.get(), *peer), UNKNOWN_SESSION) << uid;
  }
}

}  // namespace
}  // namespace tvx::platform
