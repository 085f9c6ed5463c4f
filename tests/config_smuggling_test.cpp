// The configuration filter against the real engine: a line the engine would split never reaches it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "service/config_filter.hpp"
#include "support/netns.hpp"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A TCP listener on 127.0.0.1 inside the namespace; what the first client sends.
class Listener {
 public:
  Listener(const test::NetNs& ns, std::uint16_t port) {
    test::InNetNs in(ns);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~Listener() { ::close(fd_); }
  // Nothing when no client came within `wait`.
  std::optional<std::string> first_request(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return std::nullopt;
    std::string got;
    pollfd q{c, POLLIN, 0};
    char buf[2048];
    while (got.find("\r\n\r\n") == std::string::npos && ::poll(&q, 1, 1000) == 1) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c);
    return got;
  }

 private:
  int fd_ = -1;
};

struct Engine {
  explicit Engine(const test::NetNs& ns, const fs::path& dir) : ns_(ns) {
    ns.sh("cd " + dir.string() + " && (timeout 20 /usr/sbin/openvpn --config conn.ovpn --auth-user-pass auth.txt "
          "--auth-retry none --suppress-timestamps --verb 3 > engine.out 2>&1 & echo $! > engine.pid)");
    pid_file_ = dir / "engine.pid";
  }
  ~Engine() { ns_.sh("kill $(cat " + pid_file_.string() + ") 2>/dev/null"); }
  const test::NetNs& ns_;
  fs::path pid_file_;
};

std::string smuggling_line() {
  // The engine (2.6) starts a new directive after 257 bytes of a line in a connection block.
  const std::string head = "remote ";
  const std::string tail = " 1194 ";
  return head + std::string(257 - head.size() - tail.size(), 'a') + tail + "http-proxy 127.0.0.1 8080 auth.txt basic";
}

class ConfigSmuggling : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / test::unique_name("smuggle");
    fs::create_directories(dir_);
    std::ofstream(dir_ / "auth.txt") << "alice\nsecret-password\n";
    // A CA the engine can load; the connection never gets as far as using it.
    ASSERT_EQ(test::sh("cd " + dir_.string() + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                       "-nodes -subj /CN=t -keyout ca.key -out ca.pem -days 1 2>/dev/null"),
              0);
    std::ifstream in(dir_ / "ca.pem");
    ca_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write_config(const std::string& text) { std::ofstream(dir_ / "conn.ovpn") << text; }

  test::NetNs ns_{test::unique_name("smg")};
  fs::path dir_;
  std::string ca_;
};

TEST_F(ConfigSmuggling, TheSplitLineSendsTheLoginToALocalProxyUnlessFiltered) {
  const std::string body = "<connection>\nproto tcp-client\n" + smuggling_line() + "\n</connection>\n";
  const std::string config = "client\ndev null\nverb 3\n" + body + "<ca>\n" + ca_ + "</ca>\n";

  // Unfiltered, the real engine reads the cut-off rest as a directive of its own.
  {
    Listener proxy(ns_, 8080);
    write_config(config);
    Engine engine(ns_, dir_);
    auto request = proxy.first_request(5s);
    ASSERT_TRUE(request) << test::sh_output("cat " + (dir_ / "engine.out").string());
    EXPECT_NE(request->find("Proxy-Authorization: Basic"), std::string::npos) << *request;
  }

  // Filtered, the line is gone with its server: the configuration is refused before any engine runs.
  EXPECT_EQ(service::sanitize_config(config), std::unexpected(std::string("config has no server address")));
  // With a server of its own beside it, the block is kept empty and the engine never hears of a proxy.
  auto filtered = service::sanitize_config("remote 127.0.0.1 1194 tcp-client\n" + config);
  ASSERT_TRUE(filtered) << filtered.error();
  EXPECT_EQ(filtered->find("http-proxy"), std::string::npos);
  EXPECT_EQ(filtered->find("aaaa"), std::string::npos);
  {
    Listener proxy(ns_, 8080);
    write_config(*filtered);
    Engine engine(ns_, dir_);
    EXPECT_FALSE(proxy.first_request(2s)) << test::sh_output("cat " + (dir_ / "engine.out").string());
  }
}

}  // namespace
}  // namespace tvx
