#include "base/unix_address.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/testing.hpp"
#include "base/unique_fd.hpp"

namespace tvx {
namespace {

constexpr std::size_t kHead = offsetof(sockaddr_un, sun_path);
constexpr std::size_t kRoom = sizeof(sockaddr_un{}.sun_path);  // 108 on Linux

TEST(UnixAddress, PathsAndAbstractNames) {
  struct Case {
    bool abstract;
    std::string bytes;
    bool fits;
    std::size_t len;  // when it fits
  };
  const Case cases[] = {
      {false, "/run/tunvexor/pipe", true, kHead + 18 + 1},
      {false, std::string(kRoom - 1, 'p'), true, kHead + kRoom},  // the closing NUL takes the last byte
      {false, std::string(kRoom, 'p'), false, 0},
      {false, "", false, 0},
      {true, "app/uid=0", true, kHead + 1 + 9},
      {true, "", true, kHead + 1},
      {true, std::string("a\0b", 3), true, kHead + 1 + 3},  // a NUL inside is part of the name
      {true, std::string(kRoom - 1, 'n'), true, kHead + kRoom},
      {true, std::string(kRoom, 'n'), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes) + (c.abstract ? " abstract" : " path"));
    auto a = c.abstract ? unix_abstract_address(c.bytes) : unix_path_address(c.bytes);
    ASSERT_EQ(a.has_value(), c.fits) << (a ? "" : a.error());
    if (!a) continue;
    EXPECT_EQ(a->addr.sun_family, AF_UNIX);
    EXPECT_EQ(a->len, c.len);
    const std::size_t at = c.abstract ? 1 : 0;
    // An abstract name's leading NUL, the bytes, then zeros to the end: a path's terminator.
    std::string expected = std::string(at, '\0') + c.bytes;
    expected.resize(kRoom, '\0');
    EXPECT_EQ(std::string(a->addr.sun_path, kRoom), expected);
  }
}

TEST(UnixAddress, TooLongTextsNameTheLimit) {
  EXPECT_EQ(unix_path_address(std::string(kRoom, 'p')).error(),
            "Unix socket path longer than 107 bytes: " + std::string(kRoom, 'p'));
  EXPECT_EQ(unix_path_address("").error(), "empty Unix socket path");
  EXPECT_EQ(unix_abstract_address(std::string(kRoom, 'n')).error(), "abstract socket name longer than 107 bytes");
}

// The lengths are the kernel's own: it reports the bound address back as given, and a client
// reaches the server there.
TEST(UnixAddress, BindAndConnectMeet) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "s").string();
  const std::string name = "tvx-unix-address-test/" + std::to_string(::getpid()) + std::string("\0x", 2);
  for (auto address : {unix_path_address(path), unix_abstract_address(name)}) {
    ASSERT_TRUE(address) << address.error();
    UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(server.get(), address->get(), address->len), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(server.get(), 1), 0);
    sockaddr_un bound{};
    socklen_t bound_len = sizeof bound;
    ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len), 0);
    ASSERT_EQ(bound_len, address->len);
    EXPECT_EQ(std::memcmp(bound.sun_path, address->addr.sun_path, bound_len - kHead), 0);
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(client.get(), address->get(), address->len), 0) << std::strerror(errno);
  }
}

}  // namespace
}  // namespace tvx
