/*
 * These tests check the replies of the update installation and the launch flags as exact text. For
 * the installation a scripted service returns one raw line per case, which shows how odd or
 * incomplete answers are classed. Where a test needs another pipe or other arguments, it changes a
 * copy of the harness's handle and invokes the command with that.
 */
#include "client/commands/update_commands.hpp"

#include <gtest/gtest.h>

#include "client/commands/commands_testing.hpp"

namespace tvx::client {
namespace {

using testing::CommandHarness;
using testing::FakeReply;

TEST(UpdateInstall, ServiceAnswers) {
  struct Case {
    const char* reply;
    const char* answer;
  };
  // Only a boolean true in "ok" is success, and a missing or non-text message then gives an empty
  // version. Otherwise the error text decides: exactly "no_update" keeps its code, and anything
  // else becomes "update_failed" with the text kept as the message, or "update_failed" again when
  // there is none.
  const Case cases[] = {
      {R"({"ok":true,"state":"disconnected","error":null,"message":"1.2.0"})", R"(ok "1.2.0")"},
      {R"({"ok":true})", R"(ok "")"},
      {R"({"ok":true,"message":5})", R"(ok "")"},
      {R"({"ok":false,"error":"no_update","message":null})", R"(fail {"code":"no_update","message":"no_update"})"},
      {R"({"ok":false,"error":"update_failed"})", R"(fail {"code":"update_failed","message":"update_failed"})"},
      {R"({"ok":false,"error":null})", R"(fail {"code":"update_failed","message":"update_failed"})"},
      {R"({"ok":false})", R"(fail {"code":"update_failed","message":"update_failed"})"},
      {R"({"ok":"true","error":"no_update"})", R"(fail {"code":"no_update","message":"no_update"})"},
      {R"({"message":"1.2.0"})", R"(fail {"code":"update_failed","message":"update_failed"})"},
      {R"({"ok":false,"error":"No_update"})", R"(fail {"code":"update_failed","message":"No_update"})"},
      {R"({"ok":false,"error":"no_update "})", R"(fail {"code":"update_failed","message":"no_update "})"},
      {R"({"ok":false,"error":"bad_request"})", R"(fail {"code":"update_failed","message":"bad_request"})"},
  };
  for (const auto& c : cases) {
    std::string reply = c.reply;
    // The reply is captured by value, so the handler owns its text. The added newline ends the
    // answer on the pipe.
    CommandHarness h([reply](const std::string&, std::size_t) { return FakeReply{.bytes = reply + "\n"}; });
    EXPECT_EQ(h.invoke("update_install"), c.answer) << c.reply;
    // One request per command: a refusal is not retried.
    EXPECT_EQ(h.service.requests(), std::vector<std::string>{R"({"cmd":"update"})"});
  }
}

TEST(UpdateInstall, ServiceNotRunning) {
  CommandHarness h;
  AppHandle app = h.app();
  // Nothing listens at this path, so the failure comes from the pipe and not from an answer.
  app.vpn.pipe.path = (h.dir / "no-service").string();
  const std::string answer = testing::invoke_and_wait(app, h.runtime.executor(), "update_install");
  EXPECT_TRUE(answer.starts_with(R"(fail {"code":"update_failed","message":")")) << answer;
  // The text depends on the system, so only its presence is checked: the answer must be longer
  // than the same one with an empty message.
  EXPECT_GT(answer.size(), std::string(R"(fail {"code":"update_failed","message":""})").size()) << answer;
}

TEST(LaunchFlags, FromTheProcessArguments) {
  CommandHarness h;
  EXPECT_EQ(h.invoke("launch_flags"), R"(ok {"reconnect":false,"updated":false,"version":"1.1.15"})");
  AppHandle app = h.app();
  app.args = {"/opt/tunvexor/tunvexor", "--updated", "--reconnect"};
  EXPECT_EQ(testing::invoke_and_wait(app, h.runtime.executor(), "launch_flags"),
            R"(ok {"reconnect":true,"updated":true,"version":"1.1.15"})");
  // Flags must match whole and in case, so "--updated=1" and "--Reconnect" set nothing.
  app.args = {"--updated=1", "--Reconnect"};
  EXPECT_EQ(testing::invoke_and_wait(app, h.runtime.executor(), "launch_flags"),
            R"(ok {"reconnect":false,"updated":false,"version":"1.1.15"})");
}

}  // namespace
}  // namespace tvx::client
