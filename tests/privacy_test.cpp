// The public-address lookups and the DNS-leak test against local HTTPS stand-ins of the outside
// services (one fake server, one path prefix per service).
#include "client/privacy.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "client/api.hpp"
#include "support/fake_backend.hpp"

namespace tvx::client {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::FakeBackend;

// Scripts answers per path, calls one lookup and compares its result, and in several tests also
// the requests it made. The fixture joins one fake server, the service addresses built on its base
// and a client set up with its CA file. Its resolver only records the name lists it is given, so
// no DNS query leaves the test. A test first scripts the backend, then makes the call, then reads
// the recorded requests and names.
struct Services {
  FakeBackend backend;
  std::mutex mutex;
  std::vector<std::vector<std::string>> resolved;
  PrivacyServices services;
  // Members are built in the order they are declared, and this initializer reads
  // backend.ca_file(), so backend has to stay above client.
  http::Client client{[&] {
    http::ClientOptions o = backend_client_options(backend.ca_file());
    o.timeout = 2s;
    return o;
  }()};

  // The resolver captures this, so the object must stay where it was built; the mutex member
  // already rules out copying and moving it.
  Services() {
    const std::string b = backend.base();
    services = {b + "/info", b + "/country", b + "/echo-a", b + "/echo-b", b + "/echo6", b + "/leak",
                [this](const std::vector<std::string>& names) {
                  std::lock_guard l(mutex);
                  resolved.push_back(names);
                }};
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : backend.requests()) out.push_back(r.path);
    return out;
  }
};

// The order is information service, country lookup, echo A, echo B, and the chain ends at the
// first usable address.
TEST(PublicIp, FallbackChain) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Answer>> answers;  // unscripted paths answer 501 without JSON
    std::expected<PublicIpInfo, CommandError> want;
    // Shows where the chain stopped: 3 means that the information service and the country lookup
    // were asked without result and echo A gave the address.
    std::size_t requests;
  } cases[] = {
      {"information service, country lower-cased",
       {{"/info/json", {.body = R"({"ip":"203.0.113.5","country":"SE","city":"Malmo","org":"AS1 Net","timezone":"Europe/Stockholm"})"}}},
       PublicIpInfo{"203.0.113.5", "se", "Malmo", "AS1 Net"}, 1},
      {"information service answering 500 with an address still counts",
       {{"/info/json", {.status = 500, .body = R"({"ip":"203.0.113.6","city":7})"}}},
       PublicIpInfo{"203.0.113.6", std::nullopt, std::nullopt, std::nullopt}, 1},
      {"no ip: the country lookup, without city or org",
       {{"/info/json", {.body = R"({"country":"SE"})"}},
        {"/country/", {.body = R"({"ip":"198.51.100.1","country":"DE","city":"Berlin","org":"x"})"}}},
       PublicIpInfo{"198.51.100.1", "de", std::nullopt, std::nullopt}, 2},
      {"echo A with blanks and a line end",
       {{"/info/json", {.body = "<html>"}}, {"/echo-a/", {.body = " 203.0.113.9\r\n"}}},
       PublicIpInfo{"203.0.113.9", std::nullopt, std::nullopt, std::nullopt}, 3},
      {"echo A not an address: echo B",
       {{"/echo-a/", {.body = "203.0.113.999"}}, {"/echo-b/", {.body = "2001:db8::1\n"}}},
       PublicIpInfo{"2001:db8::1", std::nullopt, std::nullopt, std::nullopt}, 4},
      {"nothing usable", {{"/echo-b/", {.close_without_answer = true}}}, std::unexpected(message_error(kNoPublicIpText)), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that the request count starts at zero and no answer is left
    // from the case before.
    Services s;
    for (const auto& [path, answer] : c.answers) s.backend.on("GET", path, answer);
    EXPECT_EQ(lookup_public_ip(s.client, s.services), c.want);
    EXPECT_EQ(s.backend.requests().size(), c.requests);
  }
}

TEST(PublicIp, RecordsAsJson) {
  // Missing values are written as null, not left out. The country code is called countryCode in
  // this record but country in the DNS server record.
  EXPECT_EQ(json::write_compact(public_ip_json({"203.0.113.5", "se", std::nullopt, "AS1 Net"})),
            R"({"ip":"203.0.113.5","countryCode":"se","city":null,"org":"AS1 Net"})");
  EXPECT_EQ(json::write_compact(dns_server_json({"192.0.2.53", "nl", std::nullopt, "AS2 DNS"})),
            R"({"ip":"192.0.2.53","country":"nl","countryName":null,"isp":"AS2 DNS"})");
}

TEST(PublicIp, TimezoneAndIpv6) {
  Services s;
  s.backend.on("GET", "/info/json", {.body = R"({"ip":"203.0.113.5","country":"FR","timezone":"Europe/Paris"})"});
  EXPECT_EQ(lookup_ip_timezone(s.client, s.services), (IpTimezone{"203.0.113.5", "fr", "Europe/Paris"}));
  // Scripting a path again replaces its earlier answer. Without an ip the country and time zone
  // are dropped too.
  s.backend.on("GET", "/info/json", {.body = R"({"country":"FR","timezone":"Europe/Paris"})"});
  EXPECT_EQ(lookup_ip_timezone(s.client, s.services), std::nullopt);

  // Blanks around the address are trimmed, while an IPv4 address, a zone suffix such as %eth0 and
  // an empty body all give no result.
  for (auto [body, want] : {std::pair<std::string, std::optional<std::string>>{"203.0.113.5\n", std::nullopt},
                            {"\t2001:db8::7 \n", "2001:db8::7"},
                            {"2001:db8::7%eth0", std::nullopt},
                            {"", std::nullopt}}) {
    SCOPED_TRACE(body);
    s.backend.on("GET", "/echo6/", {.body = body});
    EXPECT_EQ(lookup_ipv6(s.client, s.services), want);
  }
}

TEST(DnsLeakTest, IdThatCannotBeAHostLabelIsNeverLookedUp) {
  // 41 characters is one more than the longest id accepted in the next test. The id of two blanks
  // is empty once trimmed, and the last one holds bytes outside ASCII.
  for (std::string id : {std::string(41, 'a'), std::string("ab-cd"), std::string("ab.cd"), std::string("  "),
                         std::string("ab\xc3\xa9")}) {
    SCOPED_TRACE(id);
    Services s;
    s.backend.on("GET", "/leak/id", {.body = id});
    EXPECT_EQ(dns_leak_test(s.client, s.services), std::nullopt);
    EXPECT_TRUE(s.resolved.empty());
    // The id request is the only one: a refused id leads neither to name lookups nor to a report
    // request.
    EXPECT_EQ(s.paths(), std::vector<std::string>{"/leak/id"});
  }
}

TEST(DnsLeakTest, SixNamesThenTheReport) {
  Services s;
  // Forty characters still pass, and the upper-case letters stay as they are in both the report
  // path and the names.
  const std::string id(40, 'Z');
  s.backend.on("GET", "/leak/id", {.body = " " + id + "\n"});
  // Only the entry of type dns is kept; its empty country_name becomes a missing value and NL
  // becomes nl.
  s.backend.on("GET", "/leak/dnsleak/test/" + id + "?json",
               {.body = R"([{"type":"ip","ip":"203.0.113.5"},)"
                        R"({"type":"dns","ip":"192.0.2.53","country":"NL","country_name":"","asn":"AS2 DNS"},)"
                        R"({"type":"conclusion","ip":null}])"});
  auto got = dns_leak_test(s.client, s.services);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<DnsServerInfo>{{"192.0.2.53", "nl", std::nullopt, "AS2 DNS"}}));
  // The resolver is called once with all six names, not once per name.
  ASSERT_EQ(s.resolved.size(), 1u);
  std::vector<std::string> names;
  for (int i = 1; i <= 6; ++i) names.push_back(std::to_string(i) + "." + id + ".127.0.0.1");
  EXPECT_EQ(s.resolved[0], names);
}

TEST(DnsLeakTest, ReportReading) {
  std::string twelve = "[";
  for (int i = 0; i < 12; ++i) {
    if (i) twelve += ",";
    twelve += R"({"type":"dns","ip":")" + (i == 2 ? std::string() : "192.0.2." + std::to_string(i)) + R"("})";
  }
  twelve += "]";
  auto kept = read_leak_report(twelve);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 10u);
  EXPECT_EQ(kept->front().ip, "192.0.2.0");
  EXPECT_EQ((*kept)[2].ip, "192.0.2.3") << "the empty address is skipped and not counted";
  EXPECT_EQ(kept->back().ip, "192.0.2.10");

  // Entries of the wrong kind are skipped and leave an empty list, whereas a report that is not an
  // array, as on the next line, gives no result at all.
  EXPECT_EQ(read_leak_report(R"([{"type":"ip","ip":"1"},7,null])"), std::vector<DnsServerInfo>{});
  EXPECT_EQ(read_leak_report(R"({"type":"dns","ip":"192.0.2.1"})"), std::nullopt);
  EXPECT_EQ(read_leak_report("[{\"type\":\"dns\",\"ip\":\"1\",\"ip\":\"2\"}]"), std::nullopt) << "strict reader";
  // The type is compared with case, so DNS does not match, and an ip that is not a string drops
  // its entry.
  EXPECT_EQ(read_leak_report(R"([{"type":"DNS","ip":"192.0.2.1"},{"type":"dns","ip":5}])"), std::vector<DnsServerInfo>{});
}

TEST(DnsLeakTest, ReportUnreachable) {
  Services s;
  s.backend.on("GET", "/leak/id", {.body = "abc123"});
  EXPECT_EQ(dns_leak_test(s.client, s.services), std::nullopt) << "the report path answers 501 without JSON";
  // The names are resolved before the report is requested, so the one call is recorded even though
  // the report fails.
  EXPECT_EQ(s.resolved.size(), 1u);
}

}  // namespace
}  // namespace tvx::client
