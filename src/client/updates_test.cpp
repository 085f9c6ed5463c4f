/*
 * Checks the flag matching and the process arguments directly, and runs the update check against a
 * source whose fetch throws.
 */
#include "client/updates.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/http.hpp"
#include "base/testing.hpp"
#include "client/state.hpp"

namespace tvx::client {
namespace {

// The fourth row holds near misses: other case, a value attached, a space before or after. The
// fifth shows that the first argument is tested too, not skipped as the program path.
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
  // Looks for part of the path, so the test binary's path must contain this text.
  EXPECT_NE(args[0].find("tests_client"), std::string::npos);
}

// A fetch that throws delivers no manifest: nothing available, never an error reply.
TEST(UpdateCheck, AFetchThatThrowsIsNothingAvailable) {
  tvx::testing::TempDir dir;
  auto http = http::Client::create({});
  ASSERT_TRUE(http);
  AppState state(ServerStore{}, AppConfig{}, SettingsFiles{.config = dir / "config.json"}, std::move(*http));
  // is_newer says yes to any version, so the null below comes from the throw and not from the
  // version test.
  const ManifestSource source{
      [](const http::Client&, std::string_view) -> std::expected<ReleaseOffer, std::string> {
        throw std::runtime_error("out of memory");
      },
      [](std::string_view) { return true; },
  };
  async::Runtime runtime(1);
  asio::thread_pool pool(1);
  // The fetch runs on the pool's one thread, and its exception has to cross back through the await
  // to be caught.
  EXPECT_EQ(json::write_compact(runtime.block_on(update_check(state, pool, source))),
            R"({"available":null,"current":"1.1.15"})");
  pool.join();
}

}  // namespace
}  // namespace tvx::client
