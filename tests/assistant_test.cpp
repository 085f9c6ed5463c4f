// The assistant commands against the fake backend: the account precondition, exact bodies and
// the failure table.
#include "client/assistant.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "support/fake_backend.hpp"

namespace tvx::client {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::FakeBackend;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kNumber = "1111222233334444";

struct Assistant {
  tvx::testing::TempDir dir;
  FakeBackend backend;
  asio::thread_pool pool{2};
  async::Runtime runtime{2};
  std::shared_ptr<AppState> state;

  Assistant() {
    http::ClientOptions o = backend_client_options(backend.ca_file());
    o.timeout = 2s;
    state = load_app_state(std::make_shared<http::Client>(o), {dir.path(), dir / "protect.key"});
    state->config.lock()->api_base = backend.base();
    state->config.lock()->device_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  }
  ~Assistant() { pool.join(); }
  AccountFlow flow() {
    return {*state, pool, []() -> async::Task<VpnStatus> { co_return VpnStatus{}; }, [](const VpnStatus&) {}};
  }
  std::expected<json::OrderedJson, CommandError> ask(json::Json messages, json::Json page_state) {
    auto f = flow();
    return runtime.block_on(assistant_ask(f, std::move(messages), std::move(page_state)));
  }
  std::expected<json::OrderedJson, CommandError> quota() {
    auto f = flow();
    return runtime.block_on(assistant_quota(f));
  }
};

TEST(Assistant, QuotaWithStoredNumberIsOneRequest) {
  Assistant a;
  a.state->config.lock()->account_number = kNumber;
  a.backend.on("GET", "/v1/assistant", {.body = R"({"enabled":true,"used":2,"limit":20})"});
  auto got = a.quota();
  ASSERT_TRUE(got);
  EXPECT_EQ(json::write_compact(*got), R"({"enabled":true,"used":2,"limit":20})");
  auto requests = a.backend.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Account ") + kNumber);
  EXPECT_EQ(requests[0].header("X-Device-Id"), std::nullopt);
  EXPECT_EQ(requests[0].body, "");
}

TEST(Assistant, FirstQuestionCreatesTheAccount) {
  Assistant a;
  a.backend.on("POST", "/v1/accounts", {.body = std::string(R"({"number":")") + kNumber + R"("})"});
  a.backend.on("GET", "/v1/account", {.body = std::string(R"({"number":")") + kNumber + R"(","premium":false})"});
  a.backend.on("POST", "/v1/assistant", {.body = R"({"reply":"Hi","refused":false,"actions":[],"used":1,"limit":20})"});
  json::Json messages = json::Json::array({{{"role", "user"}, {"text", "Hi"}}});
  json::Json page = {{"phase", "disconnected"}, {"lang", "en"}};
  auto first = a.ask(messages, page);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["reply"], "Hi");
  auto second = a.ask(json::Json::array(), json::Json::object());
  ASSERT_TRUE(second);
  std::vector<std::string> paths;
  for (const auto& r : a.backend.requests()) paths.push_back(r.method + " " + r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"POST /v1/accounts", "GET /v1/account", "POST /v1/assistant",
                                             "POST /v1/assistant"}));
  auto requests = a.backend.requests();
  EXPECT_EQ(requests[2].body, R"({"messages":[{"role":"user","text":"Hi"}],"state":{"lang":"en","phase":"disconnected"}})");
  EXPECT_EQ(requests[2].header("Authorization"), std::string("Account ") + kNumber);
  EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[3].body, R"({"messages":[],"state":{}})");
}

TEST(Assistant, Failures) {
  const CommandError offline = command_error("offline", kOfflineText);
  struct Case {
    const char* name;
    bool stored;
    Answer answer;
    std::expected<json::OrderedJson, CommandError> want;
  } cases[] = {
      {"403 assistant_off", true, {.status = 403, .body = R"({"error":"assistant_off"})"},
       std::unexpected(command_error("assistant_off", "Server error 403 Forbidden"))},
      {"500 with a message", true, {.status = 500, .body = R"({"message":"Try later"})"},
       std::unexpected(command_error("failed", "Try later"))},
      {"200 not JSON", true, {.body = "ok"}, json::OrderedJson(nullptr)},
      {"backend down without a stored number", false, {.close_without_answer = true}, std::unexpected(offline)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assistant a;
    if (c.stored) a.state->config.lock()->account_number = kNumber;
    a.backend.on("POST", "/v1/accounts", c.answer);
    a.backend.on("POST", "/v1/assistant", c.answer);
    a.backend.on("GET", "/v1/assistant", c.answer);
    EXPECT_EQ(a.ask(json::Json::array(), json::Json::object()), c.want);
    EXPECT_EQ(a.quota(), c.want);
    if (!c.stored) {
      for (const auto& r : a.backend.requests()) EXPECT_EQ(r.path, "/v1/accounts") << "no question without a number";
    }
  }
}

TEST(Assistant, AQuestionLostAfterSendingFailsWithTheTransportText) {
  Assistant a;
  a.state->config.lock()->account_number = kNumber;
  a.backend.on("POST", "/v1/assistant", {.reset_after_request = true});
  a.backend.on("GET", "/v1/assistant", {.close_without_answer = true});
  auto asked = a.ask(json::Json::array(), json::Json::object());
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().code, "failed");
  EXPECT_THAT(asked.error().message, StartsWith("error sending request for " + a.backend.base() + "/v1/assistant: "));
  auto quota = a.quota();
  ASSERT_FALSE(quota);
  EXPECT_EQ(quota.error().code, "failed");
  EXPECT_THAT(quota.error().message, HasSubstr("Empty reply from server"));
}

TEST(Assistant, QuotaUnderTheClientsLimit) {
  Assistant a;
  a.state->config.lock()->account_number = kNumber;
  a.backend.on("GET", "/v1/assistant", {.delay = 3s});
  EXPECT_EQ(a.quota(), std::unexpected(command_error("offline", kOfflineText)));
}

}  // namespace
}  // namespace tvx::client
