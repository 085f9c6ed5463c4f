#pragma once
// The real tunnel of support/tunnel.hpp as a GoogleTest fixture: set up per test (skipped
// without openvpn), and a request without a valid reply fails the test.
#include <gtest/gtest.h>

#include "support/tunnel.hpp"

namespace tvx::test {

class TunnelFixture : public ::testing::Test, public Tunnel {
 protected:
  void SetUp() override;
  void TearDown() override { stop(); }
  void on_failure(const std::string& what) override { ADD_FAILURE() << what; }
};

}  // namespace tvx::test
