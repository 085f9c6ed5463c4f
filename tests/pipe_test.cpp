// The service's pipe, spoken to over its real socket by the real executable.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <sched.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "support/service_process.hpp"

namespace tvx::testing {
namespace {

using namespace std::chrono_literals;

const std::string kInitial =
    R"({"ok":true,"state":"disconnected","error":null,"message":null,"blocked":false,"kill_switch":false,)"
    R"("ipv6_guard":false,"block_ads":false,"ads_blocked":0})"
    "\n";
const std::string kBadRequest =
    R"({"ok":false,"state":"disconnected","error":"bad_request","message":null,"blocked":false,)"
    R"("kill_switch":false,"ipv6_guard":false,"block_ads":false,"ads_blocked":0})"
    "\n";

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.wait_ready()) << service_.log(); }
  std::string ask(const std::string& request) { return exchange(service_.socket_path(), request); }
  ServiceProcess service_;
};

TEST_F(PipeTest, StatusAndPingBeforeAnyConnect) {
  EXPECT_EQ(ask("{\"cmd\":\"status\"}\n"), kInitial);
  EXPECT_EQ(ask("{\"cmd\":\"ping\"}\n"), kInitial);
  EXPECT_EQ(ask("  {\"cmd\":\"status\"}\r\n"), kInitial);          // CR LF and white space
  EXPECT_EQ(ask("\xC2\xA0{\"cmd\":\"status\"}\xE3\x80\x80\n"), kInitial);  // Unicode white space
  EXPECT_EQ(exchange(service_.socket_path(), "{\"cmd\":\"status\"}", 15s, true), kInitial);  // end of data ends the line
  EXPECT_EQ(ask("{\"cmd\":\"disconnect\"}\n"), kInitial);          // nothing running: still disconnected
}

TEST_F(PipeTest, BadRequests) {
  for (const char* line : {"\n", "status\n", "{\"cmd\":\"Status\"}\n", "{\"cmd\":1}\n", "{\"cmd\":\"protect\"}\n",
                           "{\"cmd\":\"connect\",\"config\":\"c\",\"username\":\"u\"}\n",
                           "{\"cmd\":\"status\"}{\"cmd\":\"status\"}\n", "{\"cmd\":\"status\",\"cmd\":\"ping\"}\n"}) {
    EXPECT_EQ(ask(line), kBadRequest) << line;
  }
}

TEST_F(PipeTest, KeysInAnyOrder) {
  auto reply = ask("{\"kill_switch\":true,\"whatever\":[1,2],\"cmd\":\"protect\"}\n");
  EXPECT_TRUE(reply.starts_with("{\"ok\":true,")) << reply;
}

TEST_F(PipeTest, OneRequestPerConnection) {
  EXPECT_EQ(ask("{\"cmd\":\"status\"}\n{\"cmd\":\"ping\"}\n"), kInitial);
  EXPECT_EQ(ask("{\"cmd\":\"status\"}\nnot json\n"), kInitial);
}

TEST_F(PipeTest, ReadLimit) {
  const std::size_t limit = 262144;
  std::string request = "{\"cmd\":\"status\"}";
  EXPECT_EQ(ask(request + std::string(limit + 1000, ' ') + "\n"), kInitial);  // cut inside the white space

  EXPECT_EQ(ask("[\"" + std::string(limit + 1000, 'a') + "\"]\n"), kBadRequest);  // an over-long line is cut

  // A cut through a two-byte character leaves invalid UTF-8: no reply at all.
  std::string split = "[\"" + std::string(limit - 3, 'a') + "\xC3\xA9\"]\n";
  ASSERT_EQ(split[limit - 1], '\xC3');
  EXPECT_EQ(ask(split), "");
}

TEST_F(PipeTest, InvalidUtf8GetsNoReply) { EXPECT_EQ(ask("{\"cmd\":\"status\",\"x\":\"\xFF\"}\n"), ""); }

TEST_F(PipeTest, SilentClientIsClosedAfterTenSecondsWithoutReply) {
  auto start = std::chrono::steady_clock::now();
  auto silent = std::async(std::launch::async, [&] { return exchange(service_.socket_path(), "", 30s); });
  // A stalled client holds up nobody else.
  EXPECT_EQ(ask("{\"cmd\":\"status\"}\n"), kInitial);
  EXPECT_EQ(silent.get(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
}

TEST_F(PipeTest, PartialLineIsClosedAfterTenSeconds) {
  auto partial = std::async(std::launch::async, [&] { return exchange(service_.socket_path(), "{\"cmd\":", 30s); });
  EXPECT_EQ(partial.get(), "");
}

TEST_F(PipeTest, SecondServiceOnTheSamePipeStops) {
  auto pd2 = test_folder("pd2");
  std::string env_pd = "ProgramData=" + pd2.string();
  std::string mnt = "--mount=/proc/" + std::to_string(service_.pid()) + "/ns/mnt";
  const char* argv[] = {"/usr/bin/nsenter", mnt.c_str(), "--", "/usr/bin/env", env_pd.c_str(), TVX_EXE, "--service", nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ifstream in(pd2 / "Tunvexor" / "service.log");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("] pipe server stopped: access denied"), std::string::npos) << log;
  EXPECT_NE(log.find("] service stopped\n"), std::string::npos) << log;
  std::filesystem::remove_all(pd2);

  EXPECT_EQ(ask("{\"cmd\":\"status\"}\n"), kInitial);  // the first one is untouched
}

TEST_F(PipeTest, TermStopsTheServiceCleanly) {
  EXPECT_EQ(service_.stop(), 0);
  auto log = service_.log();
  EXPECT_NE(log.find("] service started\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] service stopped\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("pipe server stopped"), std::string::npos) << log;
}

// A stop ends the service while clients hold connections (one silent, one in the middle of its
// line) after a burst of others: nothing that accepts or serves them is left running.
TEST_F(PipeTest, StopEndsTheServiceWhileClientsHoldConnections) {
  int silent = connect_to(service_.socket_path());
  int partial = connect_to(service_.socket_path());
  ASSERT_GE(silent, 0);
  ASSERT_GE(partial, 0);
  ASSERT_EQ(::send(partial, "{\"cmd\":", 7, MSG_NOSIGNAL), 7);
  std::vector<std::future<std::string>> burst;
  for (int i = 0; i < 16; ++i) burst.push_back(std::async(std::launch::async, [&] { return ask("{\"cmd\":\"status\"}\n"); }));
  for (auto& reply : burst) EXPECT_EQ(reply.get(), kInitial);
  EXPECT_EQ(service_.stop(), 0);
  ::close(silent);
  ::close(partial);
  auto log = service_.log();
  EXPECT_NE(log.find("] service stopped\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("pipe server stopped"), std::string::npos) << log;
}

// A client run as nobody (setpriv), or as another account without a name, inside the service's
// mount namespace, with the given audit login uid (4294967295: no login session). The script gets
// the socket path as its argument; what it prints comes back. The test's end of its standard
// input is closed by `close_input`, or when `finish` runs.
class NobodyClient {
 public:
  NobodyClient(const ServiceProcess& service, std::uint32_t login_uid, const std::string& script,
               std::uint32_t uid = 65534) {
    const std::string reuid = "--reuid=" + std::to_string(uid), regid = "--regid=" + std::to_string(uid);
    int out[2], in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    std::string mnt = "/proc/" + std::to_string(service.pid()) + "/ns/mnt";
    std::string login = std::to_string(login_uid);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      char now[16] = {};
      int fd = ::open("/proc/self/loginuid", O_RDONLY);
      if (fd < 0 || ::read(fd, now, sizeof now - 1) < 0) ::_exit(90);
      ::close(fd);
      if (login != now) {  // writing the value it already has is refused
        fd = ::open("/proc/self/loginuid", O_WRONLY);
        if (fd < 0 || ::write(fd, login.data(), login.size()) != static_cast<ssize_t>(login.size())) ::_exit(90);
        ::close(fd);
      }
      int ns = ::open(mnt.c_str(), O_RDONLY);
      if (ns < 0 || ::setns(ns, CLONE_NEWNS) != 0) ::_exit(91);
      const char* argv[] = {"/usr/bin/setpriv", reuid.c_str(), regid.c_str(), "--clear-groups", "--",
                            "/usr/bin/python3", "-c", script.c_str(), "/run/tunvexor/TunvexorService", nullptr};
      ::execv(argv[0], const_cast<char**>(argv));
      ::_exit(92);
    }
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~NobodyClient() { finish(); }
  // One line of what the script prints.
  std::string line() {
    std::string got;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') got += c;
    return got;
  }
  void close_input() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
  }
  int finish() {
    if (pid_ <= 0) return -1;
    close_input();
    ::close(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
};

constexpr const char* kAskStatus = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
got = b''
try:
    s.sendall(b'{"cmd":"status"}\n')
    while True:
        b = s.recv(4096)
        if not b: break
        got += b
except (BrokenPipeError, ConnectionResetError):
    pass
print(repr(got.decode()))
)";

// The pipe admits root and processes of a login session; a daemon account without one is
// closed out before its line is read.
TEST_F(PipeTest, OnlyRootAndLoginSessionsAreServed) {
  NobodyClient daemon(service_, 4294967295u, kAskStatus);
  EXPECT_EQ(daemon.line(), "''");
  NobodyClient session_user(service_, 65534, kAskStatus);
  EXPECT_EQ(session_user.line(), "'" + kInitial.substr(0, kInitial.size() - 1) + "\\n'");
  EXPECT_EQ(ask("{\"cmd\":\"status\"}\n"), kInitial);
}

// Idle connections and long partial lines of one user: those beyond the bounds are closed at
// once, the rest wait; the service keeps answering others all the while.
constexpr const char* kFlood = R"(
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
def closed(conns):
    n = 0
    for s in conns:
        s.setblocking(False)
        try:
            if s.recv(1) == b'': n += 1
        except BlockingIOError:
            pass
        except ConnectionResetError:
            n += 1
    return n
idle = []
for i in range(2000):
    s = socket.socket(socket.AF_UNIX)
    s.connect(sys.argv[1])
    idle.append(s)
time.sleep(1.5)
print(len(idle), closed(idle), flush=True)
for s in idle: s.close()
time.sleep(0.5)
long = []
for i in range(60):
    s = socket.socket(socket.AF_UNIX)
    s.connect(sys.argv[1])
    s.setblocking(False)
    try:
        s.sendall(b'{"cmd":"status","x":"' + b'a' * 200000)
    except (BlockingIOError, BrokenPipeError, ConnectionResetError):
        pass
    long.append(s)
time.sleep(1.5)
print(len(long), closed(long), flush=True)
sys.stdin.read()
)";

TEST_F(PipeTest, ConnectionsAndBufferedBytesAreBounded) {
  NobodyClient flood(service_, 65534, kFlood);
  // 64 connections per user are served at once; the other 1936 are closed unanswered.
  EXPECT_EQ(flood.line(), "2000 1936");
  // 60 lines of 200 KB: the 1 MiB share of one account takes 5 of them (the 6th passes it); the
  // others are closed as their line grows.
  std::istringstream counts(flood.line());
  int sent = 0, closed = 0;
  counts >> sent >> closed;
  EXPECT_EQ(sent, 60);
  EXPECT_GE(closed, 60 - 6);
  EXPECT_LT(closed, 60);
  EXPECT_EQ(ask("{\"cmd\":\"status\"}\n"), kInitial);
  EXPECT_EQ(flood.finish(), 0);
  EXPECT_EQ(ask("{\"cmd\":\"ping\"}\n"), kInitial);
}

// One login session's account holds 33 connections: 32 unfinished lines of 262,143 bytes and
// one of 31, together one byte short of all the service holds, each opened again as soon as it
// is closed. Root and another account's login session are still answered all the while, past
// the 10 s deadline that closes and reopens the held lines.
constexpr const char* kHoldLines = R"(
import select, socket, sys, time
path = sys.argv[1]
head = b'{"cmd":"status","x":"'
conns = {}
def hold(payload):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.setblocking(False)
    conns[s] = [payload, 0]
for i in range(32): hold(head + b'a' * (262143 - len(head)))
hold(head + b'a' * (31 - len(head)))
print('holding', flush=True)
reopened = 0
until = time.monotonic() + 60
while time.monotonic() < until and not select.select([sys.stdin], [], [], 0.01)[0]:
    for s, state in list(conns.items()):
        closed = False
        try:
            if state[1] < len(state[0]):
                state[1] += s.send(state[0][state[1]:])
            closed = s.recv(1) == b''
        except BlockingIOError:
            pass
        except (BrokenPipeError, ConnectionResetError):
            closed = True
        if closed:
            del conns[s]
            s.close()
            hold(state[0])
            reopened += 1
print('reopened', reopened, flush=True)
)";

TEST_F(PipeTest, OneAccountHoldingLinesLeavesRootAndOthersAnswered) {
  NobodyClient attacker(service_, 65534, kHoldLines);
  ASSERT_EQ(attacker.line(), "holding");
  std::this_thread::sleep_for(1s);  // the held lines have arrived
  int answered = 0, failed = 0;
  for (auto until = std::chrono::steady_clock::now() + 12s; std::chrono::steady_clock::now() < until;) {
    auto reply = try_exchange(service_.socket_path(), "{\"cmd\":\"status\"}\n", 2s);
    ++(reply && *reply == kInitial ? answered : failed);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(failed, 0) << answered << " answered";
  NobodyClient other(service_, 65533, kAskStatus, 65533);
  EXPECT_EQ(other.line(), "'" + kInitial.substr(0, kInitial.size() - 1) + "\\n'");

  attacker.close_input();
  std::istringstream said(attacker.line());
  std::string word;
  int reopened = 0;
  said >> word >> reopened;
  EXPECT_EQ(word, "reopened");
  EXPECT_GE(reopened, 32) << "the attack went on past the deadline";
  EXPECT_EQ(attacker.finish(), 0);
}

TEST(PipeStale, StaleSocketFileIsReplaced) {
  // What a killed service leaves behind: a socket file nobody listens on.
  ServiceProcess service({.prelude = "python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('/run/tunvexor/TunvexorService')\""});
  ASSERT_TRUE(service.wait_ready()) << service.log();
  EXPECT_EQ(exchange(service.socket_path(), "{\"cmd\":\"ping\"}\n"), kInitial);
}

}  // namespace
}  // namespace tvx::testing
