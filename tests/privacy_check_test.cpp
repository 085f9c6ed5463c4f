// The privacy check end to end in a fresh network namespace: the outside services as one local
// HTTPS stand-in, the leak test's names resolved through a dnsmasq on the namespace's loopback.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "client/api.hpp"
#include "client/privacy.hpp"
#include "support/dns_peers.hpp"
#include "support/fake_backend.hpp"

namespace tvx::client {
namespace {

using namespace std::chrono_literals;
using test::FakeBackend;

// Runs privacy_check against scripted HTTPS answers and compares the whole compact JSON of its
// report. The first test delays one answer and counts the requests that arrive meanwhile, which
// shows that the lookups run side by side, and then searches the DNS server's log for the leak
// test's names. The second gives answers that are partly unusable and checks which parts fall back
// to another service and which become null. Answers have to be scripted before the check starts.
TEST(PrivacyCheck, SlowTimezoneDoesNotHoldUpTheOthers) {
  // A failed ASSERT only returns from the lambda, so this flag, set at its very end, tells a
  // finished body from one that stopped early.
  bool ran = false;
  bool entered = test::run_in_fresh_netns([&] {
    test::TempDir tmp("privacy");
    const std::string log = (tmp.path / "queries.log").string();
    std::vector<std::string> argv = test::dnsmasq_argv("127.0.0.1", {});
    argv.push_back("--log-queries");
    argv.push_back("--log-facility=" + log);
    test::Child dnsmasq(argv);
    ASSERT_TRUE(dnsmasq.started());

    FakeBackend backend;
    const std::string b = backend.base();
    const std::string id = "leak42";
    // The 4 s delay is longer than the 3.5 s wait for the other requests and shorter than the
    // client's 10 s limit, so the answer is late but still counts.
    backend.on("GET", "/info/json",
               {.body = R"({"ip":"203.0.113.5","country":"SE","timezone":"Europe/Stockholm"})", .delay = 4s});
    backend.on("GET", "/echo6/", {.body = "2001:db8::5\n"});
    backend.on("GET", "/leak/id", {.body = id});
    backend.on("GET", "/leak/dnsleak/test/" + id + "?json",
               {.body = R"([{"type":"dns","ip":"192.0.2.53","country":"NL","country_name":"Netherlands","asn":"AS2 DNS"}])"});
    PrivacyServices services{b + "/info", b + "/country", b + "/echo-a", b + "/echo-b", b + "/echo6", b + "/leak",
                             [](const std::vector<std::string>& names) {
                               // The answer to a query is dropped: the test needs only the query
                               // itself, which dnsmasq writes to its log.
                               for (const auto& n : names) (void)test::dig("127.0.0.1", n, false);
                             }};
    http::ClientOptions o = backend_client_options(backend.ca_file());
    o.timeout = 10s;
    tvx::testing::TempDir dir;
    auto state = load_app_state(std::make_shared<http::Client>(o), {dir.path(), dir / "protect.key"});
    // The other test leaves the loaded setting alone and reports true, so false here shows that
    // the report follows the current config.
    state->config.lock()->kill_switch = false;
    asio::thread_pool pool(4);
    async::Runtime runtime(2);
    auto query = [] { return std::optional<json::OrderedJson>(); };
    // Started with a future instead of block_on, so that this thread can count requests while the
    // check is still running.
    auto pending =
        asio::co_spawn(runtime.executor(), privacy_check(*state, pool, pool, query, services), asio::use_future);
    // The IPv6 echo and both leak-test requests arrive while the time-zone answer is held back.
    EXPECT_TRUE(backend.wait_for_requests(4, 3500ms));
    auto report = pending.get();
    ASSERT_TRUE(report);
    EXPECT_EQ(json::write_compact(privacy_report_json(*report)),
              R"({"ip":"203.0.113.5","ipCountry":"se","ipTimezone":"Europe/Stockholm","ipv6":"2001:db8::5",)"
              R"("dns":[{"ip":"192.0.2.53","country":"nl","countryName":"Netherlands","isp":"AS2 DNS"}],)"
              R"("protection":{"killSwitch":false,"blockAds":false,"active":null}})");
    std::ifstream in(log);
    std::string queries{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // With the id leak42 the names run from 1.leak42.127.0.0.1 to 6.leak42.127.0.0.1.
    for (int i = 1; i <= 6; ++i) {
      EXPECT_NE(queries.find(std::to_string(i) + "." + id + ".127.0.0.1"), std::string::npos) << i;
    }
    pool.join();
    ran = true;
  });
  ASSERT_TRUE(entered) << "needs root for a network namespace";
  EXPECT_TRUE(ran);
}

TEST(PrivacyCheck, FallbackWhenTheInformationServiceHasNoAddress) {
  FakeBackend backend;
  const std::string b = backend.base();
  // A time zone without an ip is not used: the report takes its address from the country service
  // and leaves ipTimezone null, although Europe/Paris was sent.
  backend.on("GET", "/info/json", {.body = R"({"timezone":"Europe/Paris"})"});
  backend.on("GET", "/country/", {.body = R"({"ip":"198.51.100.7","country":"FR"})"});
  // An IPv4 address from the IPv6 echo does not count, hence the null ipv6.
  backend.on("GET", "/echo6/", {.body = "198.51.100.7"});
  // The hyphen makes the id unusable, so the leak test stops before it resolves names and the
  // empty resolver is not called.
  backend.on("GET", "/leak/id", {.body = "bad-id"});
  PrivacyServices services{b + "/info", b + "/country", b + "/echo-a", b + "/echo-b", b + "/echo6", b + "/leak", {}};
  http::ClientOptions o = backend_client_options(backend.ca_file());
  o.timeout = 5s;
  tvx::testing::TempDir dir;
  auto state = load_app_state(std::make_shared<http::Client>(o), {dir.path(), dir / "protect.key"});
  asio::thread_pool pool(2);
  async::Runtime runtime(1);
  auto query = [] { return std::optional<json::OrderedJson>(); };
  auto report = runtime.block_on(privacy_check(*state, pool, pool, query, services));
  ASSERT_TRUE(report);
  EXPECT_EQ(json::write_compact(privacy_report_json(*report)),
            R"({"ip":"198.51.100.7","ipCountry":"fr","ipTimezone":null,"ipv6":null,"dns":null,)"
            R"("protection":{"killSwitch":true,"blockAds":false,"active":null}})");
  pool.join();
}

}  // namespace
}  // namespace tvx::client
