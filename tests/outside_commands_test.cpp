// The commands that ask outside parties, through the dispatcher against local stand-ins with
// exact reply bytes: the public address, the privacy check, the assistant, the update check and
// the launch flags.
#include <gtest/gtest.h>

#include "client/api.hpp"
#include "client/commands/commands_testing.hpp"
#include "client/privacy.hpp"
#include "support/fake_backend.hpp"
#include "support/held_lookups.hpp"

namespace tvx::client {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::FakeBackend;
using testing::CommandHarness;
using testing::FakeReply;
using testing::ServiceModel;
using testing::status_reply;

// Every outside service is played by one local backend: a test sets that backend's answers by
// method and path, runs a command with `invoke`, and compares the whole text of the answer.
// GoogleTest builds a new fixture for each test, so answers, recorded requests and config changes
// don't carry over from one test to the next.
class OutsideCommands : public ::testing::Test {
 protected:
  // The fake service gives the same connected status whatever it is asked; the `active` part of
  // the first privacy report is read from it.
  OutsideCommands()
      : h_([](const std::string&, std::size_t) { return FakeReply{.bytes = status_reply("connected", {}, true)}; },
           client()) {
    const std::string b = backend_.base();
    // These are base addresses without a final slash. The lookups add the rest, so the answers are
    // registered under `/info/json`, `/country/` or `/leak/id`. The last member is a callable,
    // given an empty body here.
    services_ = {b + "/info", b + "/country", b + "/echo-a", b + "/echo-b", b + "/echo6", b + "/leak", [](const auto&) {}};
    // The lock is a temporary that ends with this statement, so the config is free again before a
    // command needs it.
    h_.state->config.lock()->api_base = b;
  }
  std::shared_ptr<http::Client> client() {
    http::ClientOptions o = backend_client_options(backend_.ca_file());
    o.timeout = 2s;
    return std::make_shared<http::Client>(o);
  }
  // Waits for the command to finish and returns its answer as text: `ok ` or `fail ` followed by
  // JSON.
  std::string invoke(std::string name, std::string_view args = "{}") {
    AppHandle app = h_.app();
    // The handle holds only a pointer, so the services must outlive the call; as a fixture member
    // they do.
    app.privacy = &services_;
    return testing::invoke_and_wait(app, h_.runtime.executor(), std::move(name), testing::args_of(args));
  }

  // Must stay declared before `h_`: members are built in declaration order, and the initializer of
  // `h_` calls `client()`, which reads the backend's CA file.
  FakeBackend backend_;
  CommandHarness h_;
  PrivacyServices services_;
};

// The cases walk down the fallback order: information service, country lookup, then the two echo
// services. Country codes come out in lower case, and a fact that the answering service doesn't
// supply is null.
TEST_F(OutsideCommands, PublicIpFromTheFirstUsableService) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Answer>> answers;
    const char* reply;
  };
  // In the country lookup case the 500 moves the command on to `/country/`; `FR` becomes `fr`, and
  // the `Paris` in that body is not reported. In the second echo case the first body is no
  // address, so the next one is used, with its surrounding white space trimmed.
  const Case cases[] = {
      {"information service",
       {{"/info/json", {.body = R"({"ip":"203.0.113.5","country":"SE","city":"Stockholm","org":"AS1 Example"})"}}},
       R"(ok {"ip":"203.0.113.5","countryCode":"se","city":"Stockholm","org":"AS1 Example"})"},
      {"no city", {{"/info/json", {.body = R"({"ip":"203.0.113.5","country":"SE","org":"AS1 Example"})"}}},
       R"(ok {"ip":"203.0.113.5","countryCode":"se","city":null,"org":"AS1 Example"})"},
      {"country lookup",
       {{"/info/json", {.status = 500}}, {"/country/", {.body = R"({"ip":"198.51.100.7","country":"FR","city":"Paris"})"}}},
       R"(ok {"ip":"198.51.100.7","countryCode":"fr","city":null,"org":null})"},
      {"second echo", {{"/echo-a/", {.body = "not an address"}}, {"/echo-b/", {.body = " 2001:db8::7\n"}}},
       R"(ok {"ip":"2001:db8::7","countryCode":null,"city":null,"org":null})"},
      {"none", {}, R"(fail {"code":null,"message":"Cannot detect the public IP"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, answer] : c.answers) backend_.on("GET", path, answer);
    EXPECT_EQ(invoke("public_ip"), c.reply);
    // Answers stay registered until replaced. Without this reset the last case would still find
    // the `2001:db8::7` of the case before it and not fail.
    for (const char* path : {"/info/json", "/country/", "/echo-a/", "/echo-b/"}) backend_.on("GET", path, {.status = 404});
  }
}

TEST_F(OutsideCommands, PrivacyCheckReport) {
  backend_.on("GET", "/info/json", {.body = R"({"ip":"203.0.113.5","country":"SE","timezone":"Europe/Stockholm"})"});
  backend_.on("GET", "/echo6/", {.body = "2001:db8::5\n"});
  backend_.on("GET", "/leak/id", {.body = "leak42"});
  // The id in this path is the body served at `/leak/id`, so the DNS list is found only if the
  // check fetches the id first and puts it into the second request.
  backend_.on("GET", "/leak/dnsleak/test/leak42?json",
              {.body = R"([{"type":"dns","ip":"192.0.2.53","country":"NL","country_name":"Netherlands","asn":"AS2 DNS"}])"});
  // The config's wish and the service's state are reported apart: `blockAds` turns true under
  // `protection` but stays false under `active`.
  h_.state->config.lock()->block_ads = true;
  EXPECT_EQ(invoke("privacy_check"),
            R"(ok {"ip":"203.0.113.5","ipCountry":"se","ipTimezone":"Europe/Stockholm","ipv6":"2001:db8::5",)"
            R"("dns":[{"ip":"192.0.2.53","country":"nl","countryName":"Netherlands","isp":"AS2 DNS"}],)"
            R"("protection":{"killSwitch":true,"blockAds":true,)"
            R"("active":{"blocked":true,"killSwitch":false,"ipv6Guard":false,"blockAds":false,"adsBlocked":0}}})");

  // Nothing answers and the service is gone: every fact null, still a report.
  FakeBackend silent;
  const std::string b = silent.base();
  services_ = {b + "/info", b + "/country", b + "/echo-a", b + "/echo-b", b + "/echo6", b + "/leak", [](const auto&) {}};
  AppHandle app = h_.app();
  app.privacy = &services_;
  // Nothing listens at this path, so `active` is null, while the two settings beside it still come
  // from the config. `invoke` can't be used here, as it builds its own handle with the harness's
  // pipe.
  app.vpn.pipe.path = (h_.dir / "no-service").string();
  EXPECT_EQ(testing::invoke_and_wait(app, h_.runtime.executor(), "privacy_check"),
            R"(ok {"ip":null,"ipCountry":null,"ipTimezone":null,"ipv6":null,"dns":null,)"
            R"("protection":{"killSwitch":true,"blockAds":true,"active":null}})");
}

TEST_F(OutsideCommands, AssistantPassesTheAnswersOnUnchanged) {
  h_.state->config.lock()->account_number = "1111222233334444";
  backend_.on("POST", "/v1/assistant", {.body = R"({"reply":"Hi","refused":false,"actions":[],"used":1,"limit":20})"});
  backend_.on("GET", "/v1/assistant", {.body = R"({"enabled":true,"used":1,"limit":20})"});
  EXPECT_EQ(invoke("assistant_ask", R"({"state":null,"messages":[{"role":"user","text":"Hi"}]})"),
            R"(ok {"reply":"Hi","refused":false,"actions":[],"used":1,"limit":20})");
  EXPECT_EQ(invoke("assistant_quota"), R"(ok {"enabled":true,"used":1,"limit":20})");
  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The arguments named `state` first, but the request carries `messages` first: the body has its
  // own key order, whatever order the page used.
  EXPECT_EQ(requests[0].body, R"({"messages":[{"role":"user","text":"Hi"}],"state":null})");
  EXPECT_EQ(requests[0].header("Authorization"), "Account 1111222233334444");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");

  // Without `state` the command fails with a plain string instead of a code and message object,
  // and the request count below stays at 2, so nothing was sent.
  EXPECT_TRUE(invoke("assistant_ask", R"({"messages":[]})").starts_with("fail \""));
  EXPECT_EQ(backend_.requests().size(), 2u);
  // Replaces the earlier 200 answer for this path. The backend's `error` value comes back as
  // `code`, with its message unchanged.
  backend_.on("POST", "/v1/assistant", {.status = 429, .body = R"({"error":"assistant_limit","message":"Enough for today"})"});
  EXPECT_EQ(invoke("assistant_ask", R"({"messages":[],"state":{}})"),
            R"(fail {"code":"assistant_limit","message":"Enough for today"})");
}

TEST_F(OutsideCommands, AssistantWithoutAnAccountAndNoBackend) {
  // Connecting to a port where nobody listens fails at the connection itself, which both commands
  // report as `offline`.
  h_.state->config.lock()->api_base = "https://127.0.0.1:" + std::to_string(test::closed_port());
  const char* offline = R"(fail {"code":"offline","message":"No connection to the server. Check your internet connection."})";
  EXPECT_EQ(invoke("assistant_quota"), offline);
  EXPECT_EQ(invoke("assistant_ask", R"({"messages":[],"state":null})"), offline);
}

TEST_F(OutsideCommands, UpdateCheckAndLaunchFlags) {
  backend_.on("GET", "/v1/update/windows",
              {.body = R"({"version":"1.2.0","size":10,"sha256":"00","signature":"AA==","notes":{"z":1,"a":"fixes"}})"});
  // Only the version and notes reach the page; size, hash and signature are left out. The keys of
  // the notes come back sorted, `a` before `z`.
  EXPECT_EQ(invoke("update_check"), R"(ok {"available":{"notes":{"a":"fixes","z":1},"version":"1.2.0"},"current":"1.1.15"})");
  backend_.on("GET", "/v1/update/windows", {.status = 500});
  // A failed check still answers `ok`, with `available` null, so the page sees no error.
  EXPECT_EQ(invoke("update_check"), R"(ok {"available":null,"current":"1.1.15"})");
  EXPECT_EQ(invoke("launch_flags"), R"(ok {"reconnect":false,"updated":false,"version":"1.1.15"})");
}

// The outside services hold every answer (a privacy check, a public-address lookup and an
// assistant question all wait on them) while the user disconnects a connected tunnel: the
// disconnect, and the page's polls meanwhile, are answered while the lookups are still held.
TEST(CommandLanes, ADisconnectIsAnsweredWhileTheOutsideLookupsAreHeld) {
  ServiceModel service;
  service.set("connected");
  // The CA file comes straight from the test PKI because the backend is created only further down.
  http::ClientOptions o = backend_client_options(test::TestPki::get().ca_file);
  o.timeout = 30s;  // the lookups end when released, not by the client's limit
  CommandHarness h({}, std::make_shared<http::Client>(o));
  h.pipe = service.fake.pipe();
  FakeBackend backend;
  test::HeldLookups held(backend);  // released before the backend ends
  h.state->config.lock()->api_base = backend.base();
  h.state->config.lock()->account_number = "1111222233334444";
  *h.state->status.lock() = VpnStatus{.phase = VpnPhase::connected, .server_name = "Germany"};
  AppHandle app = h.app();
  app.privacy = &held.services();
  // Starts a command without waiting for it, so several can be in flight at once. The promise is
  // shared because it is move-only and must live on in the callback after this lambda returns. The
  // `testing::Answer` returned wraps the future and is not the backend's `Answer`.
  auto start = [&](std::string name, std::string_view args = "{}") {
    auto answer = std::make_shared<std::promise<CallAnswer>>();
    auto future = answer->get_future();
    EXPECT_TRUE(invoke_handler(app, h.runtime.executor(),
                               InvokeCall{std::move(name), testing::args_of(args),
                                          [answer](CallAnswer a) { answer->set_value(std::move(a)); }}));
    return testing::Answer(std::move(future));
  };

  auto privacy = start("privacy_check");
  auto address = start("public_ip");
  auto question = start("assistant_ask", R"({"messages":[],"state":null})");
  // The privacy check's three lookups, the address lookup and the question.
  ASSERT_TRUE(held.wait_entered(5)) << held.entered() << " held";
  // The privacy check reads the protection state alongside its lookups, not after them.
  for (int i = 0; i < 10'000 && service.fake.requests().empty(); ++i) std::this_thread::sleep_for(1ms);
  // Must be checked before the commands below are started: the exact list shows that the privacy
  // check alone asked the service, and asked once.
  EXPECT_EQ(service.fake.commands(), std::vector<std::string>{"status"});

  auto status = start("get_status");
  auto traffic = start("traffic");
  EXPECT_EQ(status.text(), "ok " + json::write_compact(vpn_status_json(VpnStatus{.phase = VpnPhase::connected,
                                                                                  .server_name = "Germany"})));
  EXPECT_EQ(traffic.text(), "ok null");
  EXPECT_EQ(start("disconnect").text(), "ok " + json::write_compact(vpn_status_json(VpnStatus{})));
  EXPECT_EQ(service.fake.commands().back(), "disconnect");
  // Has to come before the release: one finished lookup would mean that the disconnect may have
  // been answered only after it.
  EXPECT_FALSE(privacy.ready() || address.ready() || question.ready()) << "the lookups were still held";

  held.release();
  // Every lookup got its answer: none had given up (the IPv6 and leak-test lookups do after 6
  // and 8 s) before the disconnect was answered.
  auto report = privacy.get();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["ipv6"], "2001:db8::5");
  // An empty array means the leak test was answered and named no servers; a lookup that failed
  // would give null, as in `PrivacyCheckReport`.
  EXPECT_EQ((*report)["dns"], json::OrderedJson::array());
  EXPECT_EQ(address.text(), R"(ok {"ip":"203.0.113.5","countryCode":"se","city":null,"org":null})");
  EXPECT_EQ(question.text(), R"(ok {"reply":"held"})");
}

}  // namespace
}  // namespace tvx::client
