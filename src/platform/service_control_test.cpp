#include "platform/service_control.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "base/unique_fd.hpp"
#include "base/unix_address.hpp"

namespace tvx::platform {
namespace {

// Under systemd the running and stopped reports reach its notify socket, a socket file or an
// abstract name ("@..."), as the datagrams systemd reads.
TEST(ServiceControl, StatusReportsReachTheNotifySocket) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "notify").string();
  const std::string abstract = "tvx-notify-test/" + std::to_string(::getpid());
  for (const std::string& notify : {file, "@" + abstract}) {
    SCOPED_TRACE(notify);
    auto address = notify == file ? unix_path_address(file) : unix_abstract_address(abstract);
    ASSERT_TRUE(address);
    UniqueFd systemd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(systemd.get(), address->get(), address->len), 0);
    ::setenv("NOTIFY_SOCKET", notify.c_str(), 1);

    auto ran = start_service_dispatcher({{std::u16string(u"TunvexorService\0", 16), [](ServiceControl& control, auto) {
                                            (void)control.set_status({.current_state = SERVICE_RUNNING});
                                            (void)control.set_status({.current_state = SERVICE_STOPPED});
                                          }}});
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(ran) << ran.error();

    std::vector<std::string> received;
    char buffer[256];
    pollfd p{systemd.get(), POLLIN, 0};
    while (received.size() < 2 && ::poll(&p, 1, 5000) == 1) {
      auto n = ::recv(systemd.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(received, (std::vector<std::string>{"READY=1\nSTATUS=running", "STOPPING=1\nSTATUS=stopped"}));
  }
}

}  // namespace
}  // namespace tvx::platform
