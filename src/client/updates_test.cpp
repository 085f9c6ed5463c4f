#include "client/updates.hpp"

#include <gtest/gtest.h>

namespace tvx::client {
namespace {

TEST(LaunchFlags, ArgumentTable) {
  struct Case {
    std::vector<std::string> args;
    const char* reply;
  } cases[] = {
      {{"/opt/tunvexor", "--updated", "--reconnect"}, R"({"reconnect":true,"updated":true,"version":"1.1.15"})"},
      {{"/opt/tunvexor", "--reconnect", "x", "--updated"}, R"({"reconnect":true,"updated":true,"version":"1.1.15"})"},
      {{"/opt/tunvexor", "--updated"}, R"({"reconnect":false,"updated":true,"version":"1.1.15"})"},
      {{"/opt/tunvexor", "--UPDATED", "--updated=1", " --updated", "--reconnect "},
       R"({"reconnect":false,"updated":false,"version":"1.1.15"})"},
      {{"--updated"}, R"({"reconnect":false,"updated":true,"version":"1.1.15"})"},
      {{}, R"({"reconnect":false,"updated":false,"version":"1.1.15"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::write_compact(launch_flags(c.args)), c.reply);
}

TEST(LaunchFlags, ProcessArgumentsStartWithTheProgram) {
  auto args = process_arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("tests_client"), std::string::npos);
}

}  // namespace
}  // namespace tvx::client
