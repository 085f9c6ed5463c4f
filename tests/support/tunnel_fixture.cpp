/*
 * Brings the tunnel up before each test body, which a failed start keeps from running.
 */
#include "support/tunnel_fixture.hpp"

#include <filesystem>

namespace tvx::test {

void TunnelFixture::SetUp() {
  if (!std::filesystem::exists(OPENVPN)) GTEST_SKIP() << "no openvpn";
  auto started = start();
  ASSERT_TRUE(started) << started.error();
}

}  // namespace tvx::test
