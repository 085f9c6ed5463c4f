// A root service run from a folder another account can change uses nothing that lies beside it:
// the system engine instead of its engine copy, and no updates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/netns.hpp"
#include "support/service_process.hpp"

namespace tvx::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

class UserOwnedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // In a root-only chain (the checkout itself may lie under a world-writable folder such as
    // /tmp), so the only folder of the chain that fails is the user's.
    app_ = fs::path("/var/lib") / test::unique_name("userapp");
    fs::remove_all(app_);
    fs::create_directories(app_ / "engine" / "bin");
    std::error_code ec;
    fs::create_hard_link(TVX_EXE, app_ / "tunvexor", ec);
    if (ec) fs::copy_file(TVX_EXE, app_ / "tunvexor");
    std::ofstream(app_ / "engine" / "bin" / "openvpn") << "#!/bin/sh\ntouch " << (app_ / "ran").string() << "\n";
    fs::permissions(app_ / "engine" / "bin" / "openvpn", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ASSERT_EQ(::chown(app_.c_str(), 65534, 65534), 0);
    for (const auto& e : fs::recursive_directory_iterator(app_)) {
      if (e.path().filename() == "tunvexor") continue;  // the built file itself stays as it is
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    }
  }
  void TearDown() override { fs::remove_all(app_); }

  fs::path app_;
  test::NetNs ns_{test::unique_name("uo")};
};

TEST_F(UserOwnedFolder, TheEngineBesideItIsNotRunAndUpdatesAreRefused) {
  ServiceProcess service({.netns = ns_.name(), .program = (app_ / "tunvexor").string()});
  ASSERT_TRUE(service.wait_ready()) << service.log();

  auto reply = exchange(service.socket_path(), R"({"cmd":"connect","config":"client\nremote 127.0.0.1 1194\n",)"
                                               R"("username":"u","password":"p"})" "\n");
  EXPECT_NE(reply.find(R"("state":"connecting")"), std::string::npos) << reply << service.log();
  // The system engine runs instead (the copy beside prints nothing): it refuses this bare
  // configuration in the engine log.
  auto engine_log = service.program_data() / "Tunvexor" / "engine.log";
  for (int i = 0; i < 50 && slurp(engine_log).find("Options error") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(slurp(engine_log).find("Options error"), std::string::npos) << slurp(engine_log);
  EXPECT_FALSE(fs::exists(app_ / "ran"));

  reply = exchange(service.socket_path(), "{\"cmd\":\"update\"}\n");
  EXPECT_NE(reply.find(R"("error":"update_failed")"), std::string::npos) << reply;
  EXPECT_NE(service.log().find("] update: updates refused: " + app_.string() + " is writable by others than root\n"),
            std::string::npos)
      << service.log();
  EXPECT_FALSE(fs::exists(app_ / "update"));
  exchange(service.socket_path(), "{\"cmd\":\"disconnect\"}\n");
}

}  // namespace
}  // namespace tvx::testing
