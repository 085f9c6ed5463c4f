// The account commands through the dispatcher against the fake HTTPS backend: the exact requests
// and replies of link, sync and device removal, every error code with its sentence, and a link
// that lands while a sync runs.
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/clock.hpp"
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

// The id that store() saves by default, and so the one expect_device_headers() looks for. A test
// that wants a state without a device id leaves out store().
constexpr const char* kDeviceId = "0f0e0d0c-0b0a-4908-8706-050403020100";
// One day ahead, taken once when the program starts. The backend's answer and the expected reply
// print the same number, so whole replies can be compared as strings, and a stored plan cannot run
// out during the run.
const std::uint64_t kFuture = unix_now() + 86400;

// The backend's answer to an account read. premiumUntil lies in the future even with premium
// false, so a test can tell whether the flag or the time decides.
std::string account_body(const char* number, bool premium = true) {
  return std::string(R"({"number":")") + number + R"(","premium":)" + (premium ? "true" : "false") +
         R"(,"premiumUntil":)" + std::to_string(kFuture) +
         R"(,"vpn":{"username":"u","password":"p"},"maxDevices":5,"devices":[{"id":"d1","name":"Laptop","platform":"windows","lastSeen":1700000000,"current":true}],"assistant":true})";
}
// The whole reply to a link or sync that reached the backend, matching account_body() for the same
// arguments. Without premium the expected premiumUntil is null although the backend sent kFuture,
// and the VPN login never shows up in the view.
std::string view_reply(const char* number, bool premium = true) {
  return std::string(R"(ok {"number":")") + number + R"(","premium":)" + (premium ? "true" : "false") +
         R"(,"premiumUntil":)" + (premium ? std::to_string(kFuture) : "null") +
         R"(,"online":true,"deviceLimit":false,"maxDevices":5,"devices":[{"id":"d1","name":"Laptop","platform":"windows","lastSeen":1700000000,"current":true}],"assistant":true})";
}

// Each test gets its own fake backend and a command harness whose HTTP client trusts that
// backend's certificate. Tests set an answer with backend_.on(), run a command with h_.invoke(),
// then compare the reply text, the recorded requests, the state in memory and the settings file.
class AccountCommands : public ::testing::Test {
 protected:
  // client() runs here before h_ exists. That works because it touches nothing but backend_, which
  // is already built.
  explicit AccountCommands(std::chrono::milliseconds timeout = 5s) : h_({}, client(timeout)) {
    ::setenv("COMPUTERNAME", "Test PC", 1);
    // The base ends in a slash on purpose: the tests expect the path "/v1/account", so joining
    // base and path must not give a double slash.
    h_.state->config.lock()->api_base = backend_.base() + "/";
  }
  std::shared_ptr<http::Client> client(std::chrono::milliseconds timeout) {
    http::ClientOptions o = backend_client_options(backend_.ca_file());
    o.timeout = timeout;
    return std::make_shared<http::Client>(o);
  }
  // Puts an older account into memory and into the file under one lock. Login and device list
  // differ from those in account_body(), so a test can see whether an answer replaced them or a
  // failure left them.
  void store(const char* number, std::optional<std::string> device_id = kDeviceId) {
    auto c = h_.state->config.lock();
    c->account_number = number;
    c->device_id = std::move(device_id);
    c->premium_until = kFuture;
    c->vpn = VpnLogin{"old-user", "old-secret", std::nullopt, std::nullopt};
    c->devices = {{"d9", "Old", "windows", 1, true}};
    (void)save_config(*c, h_.state->settings_files);
  }
  std::string file() { return tvx::testing::read_text(h_.state->settings_files.config); }
  // The headers that tie a request to account and device. The name is the COMPUTERNAME set in the
  // constructor; the id matches only after store() with its default id.
  void expect_device_headers(const test::RecordedRequest& r, const std::string& number) {
    EXPECT_EQ(r.header("User-Agent"), "Tunvexor/1.1.15");
    EXPECT_EQ(r.header("Authorization"), "Account " + number);
    EXPECT_EQ(r.header("X-Device-Id"), kDeviceId);
    EXPECT_EQ(r.header("X-Device-Name"), "Test PC");
    EXPECT_EQ(r.header("X-Device-Platform"), "windows");
  }

  // Must stay declared before h_: members are built in this order, and the harness's client needs
  // the backend's CA file.
  FakeBackend backend_;
  CommandHarness h_;
};

TEST_F(AccountCommands, LinkKeepsTheSixteenAsciiDigits) {
  for (const char* typed : {"1111 2222 3333 4444", "1111-2222-3333-4444", "  1111222233334444\t"}) {
    SCOPED_TRACE(typed);
    backend_.on("GET", "/v1/account", {.body = account_body("1111222233334444")});
    // A different number goes in before each round, so finding the typed one afterwards proves
    // that this round stored it.
    store("9999000099990000");
    // The backend keeps its records across the rounds, hence the count before and the difference
    // after.
    const std::size_t before = backend_.requests().size();
    EXPECT_EQ(h_.invoke("link_account", json::OrderedJson{{"number", typed}}), view_reply("1111222233334444"));
    const auto requests = backend_.requests();
    // A link is a single account read; no sync follows it.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().path, "/v1/account");
    EXPECT_EQ(requests.back().body, "");
    expect_device_headers(requests.back(), "1111222233334444");
    auto stored = h_.state->config.copy();
    EXPECT_EQ(stored.account_number, "1111222233334444");
    // The login of the answer has replaced old-user as a whole.
    EXPECT_EQ(stored.vpn, (VpnLogin{"u", "p", std::nullopt, std::nullopt}));
  }
}

TEST_F(AccountCommands, TheStoredNumberIsTheBackendsAndANonPremiumLinkLeavesTheTunnel) {
  // The backend writes the number with hyphens while the request carries bare digits. The
  // hyphenated form must come back in the reply and be stored unchanged.
  backend_.on("GET", "/v1/account", {.body = account_body("1111-2222-3333-4444", false)});
  h_.state->status.lock()->phase = VpnPhase::connected;
  EXPECT_EQ(h_.invoke("link_account", R"({"number":"1111222233334444"})"), view_reply("1111-2222-3333-4444", false));
  EXPECT_EQ(h_.state->config.lock()->account_number, "1111-2222-3333-4444");
  EXPECT_EQ(h_.state->status.lock()->phase, VpnPhase::connected);
  // No request reached the service, so the link did not try to end the tunnel even though the
  // account is not premium.
  EXPECT_TRUE(h_.service.requests().empty());
}

TEST_F(AccountCommands, BadNumbersSendAndStoreNothing) {
  // In order: 15 digits, 17 digits, 16 full-width digits that are not ASCII, nothing at all, and
  // letters.
  for (const char* typed : {"111122223333444", "11112222333344445", "１１１１２２２２３３３３４４４４", "", "abcd"}) {
    EXPECT_EQ(h_.invoke("link_account", json::OrderedJson{{"number", typed}}),
              R"(fail {"code":"bad_number","message":"An account number has 16 digits"})")
        << typed;
  }
  EXPECT_TRUE(backend_.requests().empty());
  // The number is checked before a device id is made, so a typing error leaves no settings file
  // behind either.
  EXPECT_FALSE(h_.state->config.lock()->device_id);
  EXPECT_FALSE(std::filesystem::exists(h_.state->settings_files.config));
  // A JSON number in place of a string fails while the arguments are read. That error is a plain
  // string, not an object with a code.
  EXPECT_TRUE(h_.invoke("link_account", R"({"number":1111222233334444})").starts_with("fail \""));
}

TEST_F(AccountCommands, LinkFailuresLeaveTheStoredAccount) {
  struct Case {
    Answer answer;
    const char* reply;
  };
  // The code not_found needs the error name in the body: a 404 with other text is a general
  // failure. A message from the backend is shown as it is, and a 200 without a number counts as an
  // unexpected answer.
  const Case cases[] = {
      {{.status = 404, .body = R"({"error":"not_found"})"},
       R"(fail {"code":"not_found","message":"No account with this number"})"},
      {{.status = 404, .body = "nothing here"}, R"(fail {"code":"failed","message":"Server error 404 Not Found"})"},
      {{.status = 500, .body = R"({"message":"Maintenance until noon"})"},
       R"(fail {"code":"failed","message":"Maintenance until noon"})"},
      {{.status = 200, .body = R"({"premium":true})"},
       R"(fail {"code":"failed","message":"Unexpected server answer: )"},
      {{.reset_after_request = true}, R"(fail {"code":"failed","message":"error sending request for )"},
  };
  store("9999000099990000");
  const std::string before = file();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    backend_.on("GET", "/v1/account", c.answer);
    // Just the start is compared, because the end of some messages varies from run to run.
    EXPECT_TRUE(h_.invoke("link_account", R"({"number":"1111222233334444"})").starts_with(c.reply));
    EXPECT_EQ(h_.state->config.lock()->account_number, "9999000099990000");
    EXPECT_EQ(file(), before);
  }
  // Nothing listens on this port, so the connection itself fails and the code is offline. The
  // reset above came after the request was sent and gives failed.
  h_.state->config.lock()->api_base = "https://127.0.0.1:" + std::to_string(test::closed_port());
  EXPECT_EQ(h_.invoke("link_account", R"({"number":"1111222233334444"})"),
            R"(fail {"code":"offline","message":"No connection to the server. Check your internet connection."})");
}

TEST_F(AccountCommands, LinkMakesTheDeviceIdFirst) {
  // The link is refused, yet the id made for its request header must remain in memory and in the
  // file.
  backend_.on("GET", "/v1/account", {.status = 404, .body = R"({"error":"not_found"})"});
  (void)h_.invoke("link_account", R"({"number":"1111222233334444"})");
  auto id = h_.state->config.lock()->device_id;
  // Stops the test here when there is no id, as the next lines dereference it.
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(backend_.requests().at(0).header("X-Device-Id"), *id);
  EXPECT_NE(file().find(*id), std::string::npos);
}

TEST_F(AccountCommands, ALinkRacingASyncKeepsTheLinkedNumber) {
  store("9999000099990000");
  // The sync's read is answered late with the old account; the link's at once.
  backend_.on_sequence("GET", "/v1/account",
                       {{.body = account_body("9999000099990000"), .delay = 800ms}, {.body = account_body("1111222233334444")}});
  // Written by the sync thread and read after join(), so it needs no lock.
  std::string sync_reply;
  std::thread sync([&] { sync_reply = h_.invoke("sync_account"); });
  // The answers go out in order of arrival. Unless the sync's request is in first, the link would
  // get the slow answer for the old account.
  ASSERT_TRUE(backend_.wait_for_requests(1));
  EXPECT_EQ(h_.invoke("link_account", R"({"number":"1111222233334444"})"), view_reply("1111222233334444"));
  sync.join();
  // The sync read the old account but replies with the linked one: its late answer is dropped and
  // the view is built from what is stored now.
  EXPECT_EQ(sync_reply, view_reply("1111222233334444"));
  EXPECT_EQ(h_.state->config.lock()->account_number, "1111222233334444");
  EXPECT_NE(file().find("1111222233334444"), std::string::npos);
}

TEST_F(AccountCommands, SyncAlwaysRepliesAView) {
  store("1111222233334444");
  backend_.on("GET", "/v1/account", {.body = account_body("1111222233334444")});
  EXPECT_EQ(h_.invoke("sync_account"), view_reply("1111222233334444"));
  expect_device_headers(backend_.requests().at(0), "1111222233334444");

  // From here on the backend cannot be reached. The reply is still ok, with the stored account,
  // and premium stays true because the stored plan end is a day away.
  h_.state->config.lock()->api_base = "https://127.0.0.1:" + std::to_string(test::closed_port());
  const std::string offline = h_.invoke("sync_account");
  EXPECT_TRUE(offline.starts_with(R"(ok {"number":"1111222233334444","premium":true,)")) << offline;
  EXPECT_NE(offline.find(R"("online":false)"), std::string::npos);
}

TEST_F(AccountCommands, RemoveDeviceSendsTheIdAsGivenThenSyncs) {
  store("1111222233334444");
  backend_.on("POST", "/v1/devices/remove", {.status = 204});
  backend_.on("GET", "/v1/account", {.body = account_body("1111222233334444")});
  // An id in the stored list, an empty one and one with spaces: none is checked or trimmed on the
  // way to the backend.
  for (const char* id : {"d9", "", " d9 "}) {
    SCOPED_TRACE(id);
    const std::size_t before = backend_.requests().size();
    EXPECT_EQ(h_.invoke("remove_device", json::OrderedJson{{"deviceId", id}}), view_reply("1111222233334444"));
    const auto requests = backend_.requests();
    // Two requests per removal: the removal itself, then the account read whose view becomes the
    // reply.
    ASSERT_EQ(requests.size(), before + 2);
    const auto& removal = requests[before];
    EXPECT_EQ(removal.method, "POST");
    EXPECT_EQ(removal.path, "/v1/devices/remove");
    EXPECT_EQ(removal.body, json::write_compact(json::Json{{"deviceId", id}}));
    EXPECT_EQ(removal.header("Content-Type"), "application/json");
    expect_device_headers(removal, "1111222233334444");
    EXPECT_EQ(requests[before + 1].path, "/v1/account");
  }
  // Any 2xx is done, also with a body that is not JSON.
  backend_.on("POST", "/v1/devices/remove", {.status = 200, .body = "<html>ok</html>"});
  EXPECT_EQ(h_.invoke("remove_device", R"({"deviceId":"d1"})"), view_reply("1111222233334444"));
}

TEST_F(AccountCommands, RemoveDeviceFailures) {
  // Without a stored number the command stops before it sends anything.
  EXPECT_EQ(h_.invoke("remove_device", R"({"deviceId":"d1"})"), R"(fail {"code":"failed","message":"No account yet"})");
  EXPECT_TRUE(backend_.requests().empty());

  store("1111222233334444");
  const std::string before = file();
  struct Case {
    Answer answer;
    const char* reply;
  };
  // Unlike in link_account, a backend not_found has the code failed here; just the sentence is the
  // same. A 502 with no body falls back to the status text.
  const Case cases[] = {
      {{.status = 404, .body = R"({"error":"not_found"})"},
       R"(fail {"code":"failed","message":"No account with this number"})"},
      {{.status = 403, .body = R"({"message":"Not your device"})"}, R"(fail {"code":"failed","message":"Not your device"})"},
      {{.status = 502}, R"(fail {"code":"failed","message":"Server error 502 Bad Gateway"})"},
      {{.close_without_answer = true}, R"(fail {"code":"failed","message":"error sending request for )"},
  };
  for (const auto& c : cases) {
    backend_.on("POST", "/v1/devices/remove", c.answer);
    // A transport failure's text names the backend's port: its start is compared.
    const std::string got = h_.invoke("remove_device", R"({"deviceId":"d9"})");
    const std::string want = c.reply;
    // An expected text ending in "}" is a complete reply and is compared whole. Otherwise the
    // reply is cut to the length of the expected text first.
    EXPECT_EQ(want.ends_with("}") ? got : got.substr(0, want.size()), want);
    EXPECT_EQ(file(), before);
  }
  EXPECT_EQ(h_.state->config.copy().devices.at(0).id, "d9");
  // No account read appears among the requests, so a failed removal is not followed by a sync.
  for (const auto& r : backend_.requests()) EXPECT_EQ(r.path, "/v1/devices/remove");
}

TEST_F(AccountCommands, AfterARemovalAFailedSyncIsNoFailure) {
  store("1111222233334444");
  backend_.on("POST", "/v1/devices/remove", {.status = 200});
  backend_.on("GET", "/v1/account", {.status = 500});
  // The device is gone once the removal is answered, so the 500 on the read that follows shows up
  // as online false and not as a fail reply.
  const std::string reply = h_.invoke("remove_device", R"({"deviceId":"d9"})");
  EXPECT_TRUE(reply.starts_with(R"(ok {"number":"1111222233334444")")) << reply;
  EXPECT_NE(reply.find(R"("online":false)"), std::string::npos);
}

}  // namespace
}  // namespace tvx::client
