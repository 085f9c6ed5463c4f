// The backend client's requests and answers through the fake HTTPS backend.
#include "client/api.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_backend.hpp"

namespace tvx::client {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::FakeBackend;
using testing::HasSubstr;
using testing::StartsWith;

http::Client client_for(const FakeBackend& backend, std::chrono::milliseconds timeout = 5s) {
  http::ClientOptions o = backend_client_options(backend.ca_file());
  o.timeout = timeout;
  return http::Client(o);
}

json::OrderedJson parsed(std::string_view text) { return *json::read_strict(text); }

TEST(BackendApi, AccountReadAnswersTable) {
  struct Case {
    const char* name;
    Answer answer;
    std::expected<AccountInfo, ApiError> want;
  };
  AccountInfo minimal{.number = "1234567890123456", .premium = false};
  const std::vector<Case> cases = {
      {"404 not_found", {.status = 404, .body = R"({"error":"not_found"})"}, std::unexpected(ApiError::not_found())},
      {"404 other error with message",
       {.status = 404, .body = R"({"error":"gone","message":"Account closed"})"},
       std::unexpected(ApiError::other("Account closed"))},
      {"404 not JSON", {.status = 404, .body = "<html>"}, std::unexpected(ApiError::other("Server error 404 Not Found"))},
      {"500 with message", {.status = 500, .body = R"({"message":"Database down"})"},
       std::unexpected(ApiError::other("Database down"))},
      {"503 empty", {.status = 503}, std::unexpected(ApiError::other("Server error 503 Service Unavailable"))},
      {"unknown status", {.status = 599}, std::unexpected(ApiError::other("Server error 599 <unknown status code>"))},
      {"200 minimal", {.status = 200, .body = R"({"number":"1234567890123456","premium":false})"}, minimal},
      {"200 without premium", {.status = 200, .body = R"({"number":"1234567890123456"})"},
       std::unexpected(ApiError::other(R"(Unexpected server answer: account: missing "premium")"))},
      {"200 not JSON", {.status = 200, .body = "{"},
       std::unexpected(ApiError::other("Unexpected server answer: account: expected an object, found null"))},
      {"no answer in time", {.status = 200, .delay = 3s}, std::unexpected(ApiError::offline())},
  };
  FakeBackend backend;
  auto client = client_for(backend, 300ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend.on("GET", "/v1/account", c.answer);
    auto got = fetch_account(client, backend.base(), "dev-1", "1234567890123456");
    EXPECT_EQ(got, c.want);
  }
}

// The request reached the backend and was lost there: "offline" would send the user to check a
// connection that works. The failure's own text is the message.
TEST(BackendApi, ARequestLostAfterSendingIsAFailureWithItsTextNotOffline) {
  struct Case {
    const char* name;
    Answer answer;
    const char* says;
  };
  const Case cases[] = {
      {"reset", {.reset_after_request = true}, "reset"},
      {"closed without an answer", {.close_without_answer = true}, "Empty reply from server"},
  };
  FakeBackend backend;
  auto client = client_for(backend);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend.on("GET", "/v1/account", c.answer);
    backend.on("GET", "/v1/assistant", c.answer);
    auto got = fetch_account(client, backend.base(), "d", "1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ApiError::Kind::Other);
    EXPECT_THAT(got.error().text, StartsWith("error sending request for " + backend.base() + "/v1/account: "));
    EXPECT_THAT(got.error().text, HasSubstr(c.says));
    auto asked = assistant_request(client, backend.base(), "1", std::nullopt);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().code, "failed");
    EXPECT_THAT(asked.error().message, HasSubstr(c.says));
  }
}

TEST(BackendApi, StallAfterTheHeadIsAnAnswerWithoutBodyNotOffline) {
  FakeBackend backend;
  backend.on("GET", "/v1/account", {.status = 200, .body = R"({"number":"1","premium":true})", .stall_after_head = true});
  auto got = fetch_account(client_for(backend, 300ms), backend.base(), "d", "1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ApiError::Kind::Other);
  EXPECT_THAT(got.error().text, StartsWith("Unexpected server answer: "));
}

TEST(BackendApi, UnreachableOrUntrustedServerIsOffline) {
  FakeBackend backend;
  backend.on("GET", "/v1/servers", {.status = 200, .body = "[]"});
  http::ClientOptions untrusted = backend_client_options(test::TestPki::get().other_ca_file);
  EXPECT_EQ(fetch_servers(http::Client(untrusted), backend.base()), std::unexpected(ApiError::offline()));
  const std::string closed = "https://127.0.0.1:" + std::to_string(test::closed_port());
  EXPECT_EQ(fetch_servers(client_for(backend), closed), std::unexpected(ApiError::offline()));
  EXPECT_TRUE(backend.requests().empty());
}

TEST(BackendApi, InvalidAccountNumberFailsBeforeSending) {
  FakeBackend backend;
  auto got = fetch_account(client_for(backend), backend.base(), "d", "1234\r\nX-Evil: 1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ApiError::Kind::Other);
  EXPECT_THAT(got.error().text, HasSubstr("Authorization"));
  EXPECT_TRUE(backend.requests().empty());
}

TEST(BackendApi, RequestsCarryTheirHeadersAndBodies) {
  ::setenv("COMPUTERNAME", "Test PC", 1);
  FakeBackend backend;
  backend.on("POST", "/v1/accounts", {.status = 200, .body = R"({"number":"1111222233334444"})"});
  backend.on("GET", "/v1/account", {.status = 200, .body = R"(["5","premium is not a text",null])"});
  backend.on("POST", "/v1/devices/remove", {.status = 204});
  backend.on("GET", "/v1/servers", {.status = 200, .body = R"({"servers":[]})"});
  backend.on("POST", "/v1/assistant", {.status = 200, .body = R"({"answer":"hi"})"});
  backend.on("GET", "/v1/assistant", {.status = 200, .body = "null"});
  auto client = client_for(backend);
  const std::string base = backend.base();

  EXPECT_EQ(create_account(client, base), "1111222233334444");
  EXPECT_FALSE(fetch_account(client, base, "dev-1", "5555"));
  EXPECT_TRUE(post_remove_device(client, base, "dev-1", "5555", "dev-2"));
  EXPECT_EQ(fetch_servers(client, base), parsed(R"({"servers":[]})"));
  EXPECT_EQ(assistant_request(client, base, "5555", json::Json{{"question", "q"}, {"lang", "en"}}),
            parsed(R"({"answer":"hi"})"));
  EXPECT_EQ(assistant_request(client, base, "5555", std::nullopt), json::OrderedJson(nullptr));

  struct Want {
    const char* method;
    const char* path;
    bool device_headers;
    bool authorization;
    const char* body;
  };
  const Want want[] = {
      {"POST", "/v1/accounts", false, false, ""},
      {"GET", "/v1/account", true, true, ""},
      {"POST", "/v1/devices/remove", true, true, R"({"deviceId":"dev-2"})"},
      {"GET", "/v1/servers", false, false, ""},
      {"POST", "/v1/assistant", false, true, R"({"lang":"en","question":"q"})"},
      {"GET", "/v1/assistant", false, true, ""},
  };
  auto seen = backend.requests();
  ASSERT_EQ(seen.size(), std::size(want));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    const auto& r = seen[i];
    EXPECT_EQ(r.method, want[i].method);
    EXPECT_EQ(r.path, want[i].path);
    EXPECT_EQ(r.header("User-Agent"), "Tunvexor/1.1.15");
    EXPECT_EQ(r.count("User-Agent"), 1u);
    EXPECT_EQ(r.body, want[i].body);
    EXPECT_EQ(r.header("Content-Type").has_value(), *want[i].body != '\0');
    if (*want[i].body) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    if (want[i].authorization)
      EXPECT_EQ(r.header("Authorization"), "Account 5555");
    else
      EXPECT_FALSE(r.header("Authorization"));
    if (want[i].device_headers) {
      EXPECT_EQ(r.header("X-Device-Id"), "dev-1");
      EXPECT_EQ(r.header("X-Device-Name"), "Test PC");
      EXPECT_EQ(r.header("X-Device-Platform"), "windows");
    } else {
      EXPECT_FALSE(r.header("X-Device-Id"));
      EXPECT_FALSE(r.header("X-Device-Name"));
      EXPECT_FALSE(r.header("X-Device-Platform"));
    }
  }
}

TEST(BackendApi, AccountCreationNeedsANumberText) {
  FakeBackend backend;
  auto client = client_for(backend);
  for (const char* body : {R"({"number":5})", "[]", "not json", R"({"other":"1"})"}) {
    SCOPED_TRACE(body);
    backend.on("POST", "/v1/accounts", {.status = 200, .body = body});
    EXPECT_EQ(create_account(client, backend.base()),
              std::unexpected(ApiError::other("The server did not issue an account number")));
  }
  backend.on("POST", "/v1/accounts", {.status = 200, .body = R"({"number":""})"});
  EXPECT_EQ(create_account(client, backend.base()), "");
}

TEST(BackendApi, AssistantFailures) {
  struct Case {
    const char* name;
    Answer answer;
    AssistantFailure want;
  };
  const std::vector<Case> cases = {
      {"429 with texts", {.status = 429, .body = R"({"error":"quota","message":"Daily limit reached"})"},
       {"quota", "Daily limit reached"}},
      {"429 with a number", {.status = 429, .body = R"({"error":3})"}, {"failed", "Server error 429 Too Many Requests"}},
      {"404 is like any other", {.status = 404, .body = R"({"error":"not_found"})"},
       {"not_found", "Server error 404 Not Found"}},
      {"empty error text", {.status = 500, .body = R"({"error":""})"}, {"", "Server error 500 Internal Server Error"}},
      {"no answer in time", {.status = 200, .delay = 3s}, {"offline", std::string(kOfflineText)}},
  };
  FakeBackend backend;
  auto client = client_for(backend, 300ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend.on("GET", "/v1/assistant", c.answer);
    EXPECT_EQ(assistant_request(client, backend.base(), "1", std::nullopt), std::unexpected(c.want));
  }
  // A question has a limit of its own, which replaces the client's.
  backend.on("POST", "/v1/assistant", {.status = 200, .body = R"({"answer":"late"})", .delay = 500ms});
  auto slow = assistant_request(client, backend.base(), "1", json::Json{{"question", "q"}});
  ASSERT_TRUE(slow);
  EXPECT_EQ((*slow)["answer"], "late");
}

}  // namespace
}  // namespace tvx::client
