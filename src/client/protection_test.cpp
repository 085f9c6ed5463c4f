/*
 * Runs read_protection to its end on a real runtime and a one-thread pool, with lambdas standing
 * in for the service. The tests cover the JSON form, the order of asking and reading, and a query
 * that throws.
 */
#include "client/protection.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace tvx::client {
namespace {

struct Protection {
  tvx::testing::TempDir dir;
  std::shared_ptr<AppState> state = load_app_state(nullptr, {dir.path(), dir / "protect.key"});
  asio::thread_pool pool{1};
  async::Runtime runtime{1};
  // The destructor body runs before the members are destroyed, so blocking tasks end while the
  // state and the runtime still exist.
  ~Protection() { pool.join(); }

  std::expected<ProtectionState, CommandError> read(const LiveProtectionQuery& query) {
    return runtime.block_on(read_protection(*state, pool, query));
  }
};

TEST(ReadProtection, SavedChoicesAndLiveFlags) {
  const auto live = *json::read_strict(R"({"blocked":true,"killSwitch":true,"ipv6Guard":true,"blockAds":false,"adsBlocked":0})");
  struct Case {
    std::optional<bool> kill_switch;
    bool block_ads;
    std::optional<json::OrderedJson> active;
    const char* reply;
  } cases[] = {
      {std::nullopt, false, std::nullopt, R"({"killSwitch":true,"blockAds":false,"active":null})"},
      {false, true, std::nullopt, R"({"killSwitch":false,"blockAds":true,"active":null})"},
      {true, false, live,
       R"({"killSwitch":true,"blockAds":false,"active":{"blocked":true,"killSwitch":true,"ipv6Guard":true,"blockAds":false,"adsBlocked":0}})"},
  };
  for (const Case& c : cases) {
    Protection p;
    {
      // The inner scope frees the settings lock before read runs, since protection_state takes the
      // same lock.
      auto config = p.state->config.lock();
      config->kill_switch = c.kill_switch;
      config->block_ads = c.block_ads;
    }
    auto got = p.read([&] { return c.active; });
    ASSERT_TRUE(got);
    EXPECT_EQ(json::write_compact(protection_state_json(*got)), c.reply);
  }
}

TEST(ReadProtection, ServiceAskedBeforeTheSettingsAreRead) {
  Protection p;
  auto got = p.read([&] {
    // Runs on the pool thread and takes the settings lock, so it also shows that read_protection
    // does not hold that lock while it waits. Reading the settings first would give block_ads
    // false.
    p.state->config.lock()->block_ads = true;  // a change saved while the service answers
    return std::optional<json::OrderedJson>();
  });
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->block_ads);
}

TEST(ReadProtection, FailedBlockingTaskIsAnInternalError) {
  Protection p;
  auto got = p.read([]() -> std::optional<json::OrderedJson> { throw std::runtime_error("pool stopped"); });
  EXPECT_EQ(got, std::unexpected(message_error("Internal error: pool stopped")));
}

}  // namespace
}  // namespace tvx::client
