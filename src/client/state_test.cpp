/*
 * Starts the state from temporary folders and checks both what ends up in memory and what is left
 * on disk. The first test runs a table of server files and expects either the built-in list, then
 * also written out, or the premium entries with the file untouched. The second starts from a
 * filled folder and checks the settings and the initial records. No HTTP client is needed: loading
 * stores the pointer without using it.
 */
#include "client/state.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace tvx::client {
namespace {

using tvx::testing::read_text;
using tvx::testing::write_text;

// The address has nine characters, and the bad-endpoint case below replaces exactly nine; a longer
// one here would leave its tail behind.
constexpr std::string_view kPremiumA =
    R"({"id":"p-192.0.2.7","name":"Spain S1","country":"Spain","countryCode":"es","city":null,"endpoint":"192.0.2.7","source":"premium"})";
constexpr std::string_view kPremiumB =
    R"({"id":"p-192.0.2.8","name":"Austria S1","country":"Austria","countryCode":"at","city":null,"endpoint":"192.0.2.8","source":"premium"})";
constexpr std::string_view kCustom =
    R"({"id":"c-1","name":"Mine","country":"Home","countryCode":"","city":null,"endpoint":"vpn.example","source":"custom"})";

// value() throws if the built-in text does not parse, so a broken list fails the test instead of
// being compared as an empty one.
std::vector<Server> builtin() { return parse_server_list(json::read_strict(BUILTIN_SERVERS).value()); }

TEST(LoadAppState, StartUpFolders) {
  struct Case {
    const char* what;
    // nullopt writes no file at all, unlike a file with nothing usable in it.
    std::optional<std::string> file;  // servers_v3.json before start-up
    bool expect_builtin;
  } cases[] = {
      {"empty folder", std::nullopt, true},
      {"only custom", "[" + std::string(kCustom) + "]", true},
      {"premium and custom", "[" + std::string(kPremiumA) + "," + std::string(kCustom) + "," + std::string(kPremiumB) + "]",
       false},
      {"byte-order mark", "\xEF\xBB\xBF[" + std::string(kPremiumA) + "]", true},
      {"object at the top", R"({"servers":[)" + std::string(kPremiumA) + "]}", true},
      {"element without source", R"([{"id":"p-1","name":"n","country":"c","endpoint":"192.0.2.1"}])", true},
      {"endpoint that is no address", "[" + std::string(kPremiumA).replace(kPremiumA.find("\"endpoint\":\"") + 12, 9, "x y") + "]", true},
      {"not UTF-8", std::string("[\"\xff\"]"), true},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so a list written by one case cannot be read by the next.
    tvx::testing::TempDir dir;
    if (c.file) write_text(dir / "servers_v3.json", *c.file);
    write_text(dir / "ovpn_cache.json", "{}");
    auto state = load_app_state(nullptr, {dir.path(), dir / "protect.key"});
    auto store = state->servers.copy();
    EXPECT_EQ(store.path, dir / "servers_v3.json") << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / "ovpn_cache.json")) << c.what;
    // Default settings are not written out at start.
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json")) << c.what;
    EXPECT_EQ(state->config.copy(), AppConfig{}) << c.what;
    if (c.expect_builtin) {
      EXPECT_EQ(store.servers, builtin()) << c.what;
      EXPECT_EQ(read_text(dir / "servers_v3.json"), servers_file_text(builtin())) << c.what;
    } else {
      // ASSERT stops here on a wrong size, before the indexing below could read past the end. The
      // custom entry between the two is gone and the premium order is kept.
      ASSERT_EQ(store.servers.size(), 2u) << c.what;
      EXPECT_EQ(store.servers[0].id, "p-192.0.2.7");
      EXPECT_EQ(store.servers[1].id, "p-192.0.2.8");
      EXPECT_EQ(read_text(dir / "servers_v3.json"), *c.file) << "kept as it was until the next save";
    }
  }
}

TEST(LoadAppState, InitialRecordsAndSettings) {
  tvx::testing::TempDir dir;
  write_text(dir / "config.json", R"({"block_ads": true, "language": "ru"})");
  write_text(dir / "servers_v3.json", "[" + std::string(kPremiumA) + "]");
  write_text(dir / "ovpn_cache.json", R"({"p-192.0.2.7": "client\n"})");
  auto state = load_app_state(nullptr, {dir.path(), dir / "protect.key"});
  EXPECT_EQ(state->servers.copy().servers.size(), 1u);
  EXPECT_TRUE(state->config.copy().block_ads);
  EXPECT_EQ(state->config.lock()->language, "ru");
  EXPECT_EQ(state->status.copy(), VpnStatus{});
  EXPECT_EQ(state->scenario.copy(), ScenarioState{});
  EXPECT_FALSE(state->cancel->load());
  EXPECT_EQ(state->settings_files.config, dir / "config.json");
  // Read, never written at start; the old cache is gone, the server file left as it was.
  EXPECT_EQ(read_text(dir / "config.json"), R"({"block_ads": true, "language": "ru"})");
  EXPECT_FALSE(std::filesystem::exists(dir / "ovpn_cache.json"));
  EXPECT_EQ(read_text(dir / "servers_v3.json"), "[" + std::string(kPremiumA) + "]");
  EXPECT_FALSE(std::filesystem::exists(dir / "protect.key"));  // nothing was protected
}

}  // namespace
}  // namespace tvx::client
