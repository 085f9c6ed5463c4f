// The server-list commands through the dispatcher against the fake HTTPS backend: the premium
// list preferred, and every kind of failed refresh keeping the list and its file.
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "client/api.hpp"
#include "client/commands/commands_testing.hpp"
#include "support/fake_backend.hpp"

namespace tvx::client {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::FakeBackend;
using testing::CommandHarness;

// Sends refresh_servers and get_servers through the command harness and compares the reply text
// and the list file servers_v3.json. The fixture puts one premium and one custom server in the
// store and points api_base at the fake backend. A good refresh replaces the premium entry and
// keeps the custom one; a failed one replies with the list as it was. Tests script /v1/servers
// before they invoke the command.
const Server kOwn{.id = "own-1", .name = "My server", .country = "Germany", .country_code = "de", .city = std::nullopt,
                  .endpoint = "192.0.2.200", .source = "custom", .username = "me", .password = "pw", .psk = std::nullopt};
// The source premium marks this entry for replacement by a refresh.
const Server kOldPremium{.id = "p-192.0.2.100", .name = "Austria S1", .country = "Austria", .country_code = "at",
                         .city = std::nullopt, .endpoint = "192.0.2.100", .source = "premium"};

class ServerCommands : public ::testing::Test {
 protected:
  ServerCommands() : h_({}, client()) {
    h_.state->config.lock()->api_base = backend_.base();
    // The store stays locked until the constructor returns.
    auto store = h_.state->servers.lock();
    store->servers = {kOldPremium, kOwn};
  }
  std::shared_ptr<http::Client> client() {
    http::ClientOptions o = backend_client_options(backend_.ca_file());
    // One second is short enough for the 3 s answer among the failures to time out, and leaves
    // room for the 200 ms one in the last test.
    o.timeout = 1s;
    return std::make_shared<http::Client>(o);
  }
  // Builds the text a successful command replies with, so a reply can be compared with the store's
  // list directly.
  std::string list_reply() { return "ok " + json::write_compact(servers_json(h_.state->servers.lock()->servers)); }
  std::filesystem::path file() { return h_.dir / "servers_v3.json"; }

  // Has to be declared before h_, whose construction calls client() and so reads
  // backend_.ca_file().
  FakeBackend backend_;
  CommandHarness h_;
};

TEST_F(ServerCommands, RefreshPrefersThePremiumListAndKeepsOtherSources) {
  // The premium list wins, so Japan S1 does not appear. The malformed row ["x"] is dropped, and
  // Sweden S1 comes before S2 although it was sent after it.
  backend_.on("GET", "/v1/servers",
              {.body = R"({"servers":[[1,"Japan S1","198.51.100.90"]],)"
                       R"("premium":[[3,"Sweden S2","203.0.113.20"],[2,"Sweden S1","203.0.113.10"],["x"]]})"});
  const std::string reply = h_.invoke("refresh_servers");
  // A missing city is written as null, while a missing username, password or psk is left out.
  EXPECT_EQ(reply,
            R"(ok [{"id":"own-1","name":"My server","country":"Germany","countryCode":"de","city":null,"endpoint":"192.0.2.200","source":"custom","username":"me","password":"pw"},)"
            R"({"id":"p-203.0.113.10","name":"Sweden S1","country":"Sweden","countryCode":"se","city":null,"endpoint":"203.0.113.10","source":"premium"},)"
            R"({"id":"p-203.0.113.20","name":"Sweden S2","country":"Sweden","countryCode":"se","city":null,"endpoint":"203.0.113.20","source":"premium"}])");
  EXPECT_EQ(h_.invoke("get_servers"), reply);
  const auto r = backend_.requests().at(0);
  EXPECT_EQ(r.header("User-Agent"), "Tunvexor/1.1.15");
  EXPECT_FALSE(r.header("Authorization"));
  EXPECT_FALSE(r.header("X-Device-Id"));
  EXPECT_NE(tvx::testing::read_text(file()).find("203.0.113.10"), std::string::npos);

  // The same list again is still written.
  std::filesystem::remove(file());
  EXPECT_EQ(h_.invoke("refresh_servers"), reply);
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(ServerCommands, AFailedRefreshKeepsTheListAndTheFile) {
  // In the second answer the premium list has only a malformed row. That fails the refresh; the
  // usable row under servers is not taken instead.
  const Answer failures[] = {
      {.body = R"({"servers":[]})"},
      {.body = R"({"premium":[["x"]],"servers":[[1,"Japan S1","198.51.100.90"]]})"},
      {.body = "not json"},
      {.status = 500, .body = R"({"message":"down"})"},
      {.status = 404, .body = R"({"error":"not_found"})"},
      {.body = R"({"servers":[]})", .delay = 3s},  // beyond the client's time limit
      {.close_without_answer = true},
  };
  // This text is no server list, so any write by a refresh would show.
  tvx::testing::write_text(file(), "kept as it was");
  const std::string before = list_reply();
  for (const auto& answer : failures) {
    SCOPED_TRACE(answer.body);
    backend_.on("GET", "/v1/servers", answer);
    // A failed refresh still replies ok with the current list, not with an error.
    EXPECT_EQ(h_.invoke("refresh_servers"), before);
    EXPECT_EQ(tvx::testing::read_text(file()), "kept as it was");
  }
  h_.state->config.lock()->api_base = "https://127.0.0.1:" + std::to_string(test::closed_port());
  EXPECT_EQ(h_.invoke("refresh_servers"), before);
}

TEST_F(ServerCommands, TheBuiltInListIsReplacedOnlyByASuccessfulRefresh) {
  tvx::testing::TempDir data;
  // A state loaded from an empty folder starts with the built-in list. Its config is new as well,
  // so api_base has to be set again.
  h_.state = load_app_state(client(), {data.path(), data / "protect.key"});
  h_.state->config.lock()->api_base = backend_.base();
  const std::string builtin = list_reply();
  // Guards the comparisons below, which would prove little with an empty list.
  ASSERT_GT(builtin.size(), 1000u);
  backend_.on("GET", "/v1/servers", {.status = 503});
  EXPECT_EQ(h_.invoke("refresh_servers"), builtin);
  // A bare array is accepted like an object. Its rows become premium servers, and nothing of the
  // built-in list remains.
  backend_.on("GET", "/v1/servers", {.body = R"([[7,"Norway S1","192.0.2.70"]])"});
  EXPECT_EQ(h_.invoke("refresh_servers"),
            R"(ok [{"id":"p-192.0.2.70","name":"Norway S1","country":"Norway","countryCode":"no","city":null,"endpoint":"192.0.2.70","source":"premium"}])");
  EXPECT_NE(tvx::testing::read_text(data / "servers_v3.json").find("192.0.2.70"), std::string::npos);
}

TEST_F(ServerCommands, TwoRefreshesAtOnceBothReply) {
  backend_.on("GET", "/v1/servers", {.body = R"([[7,"Norway S1","192.0.2.70"]])", .delay = 200ms});
  std::string first;
  std::thread other([&] { first = h_.invoke("refresh_servers"); });
  const std::string second = h_.invoke("refresh_servers");
  // The join comes before first is read, since the other thread writes it.
  other.join();
  EXPECT_EQ(first, second);
  // Two requests show that each command fetched the list itself.
  EXPECT_EQ(backend_.requests().size(), 2u);
}

}  // namespace
}  // namespace tvx::client
