#pragma once
// How the internet sees this machine: the public address with its country, city and operator,
// the time zone the address suggests, the IPv6 address, and the resolvers that answer its DNS
// lookups (a DNS-leak test). Every fact comes from an outside service; a missing one is none.
//
// The lookups block (each is one or a few HTTPS requests): tasks run them on the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "client/errors.hpp"
#include "client/protection.hpp"

namespace tvx::client {

// Where the outside services are. Production uses `builtin_privacy_services()`; only tests
// place them elsewhere. The paths are fixed: the IP-information service answers GET "/json",
// the country lookup and the echo services GET "/", the leak test GET "/id" and
// GET "/dnsleak/test/{id}?json".
struct PrivacyServices {
  std::string ip_info;         // JSON: "ip", "country", "city", "org", "timezone"
  std::string country_lookup;  // JSON: "ip", "country"
  std::string echo_a;          // the caller's address as text
  std::string echo_b;
  std::string ipv6_echo;       // the same, reachable over IPv6 only
  std::string leak_test;       // its host is the domain the test names are made under
  // Resolves the test names through the resolvers in use and drops the answers. Production:
  // resolve_hosts (the system's resolver).
  std::function<void(const std::vector<std::string>&)> resolve;
};

// The one place that names the outside services.
const PrivacyServices& builtin_privacy_services();

inline constexpr std::string_view kNoPublicIpText = "Cannot detect the public IP";
inline constexpr std::chrono::seconds kIpv6EchoTimeout{6};
inline constexpr std::chrono::seconds kLeakIdTimeout{8};
inline constexpr std::chrono::seconds kLeakResultTimeout{10};
inline constexpr std::size_t kLeakTestNames = 6;
inline constexpr std::size_t kMaxLeakIdLength = 40;
inline constexpr std::size_t kMaxDnsServers = 10;
// The services answer a few hundred bytes; this is room enough.
inline constexpr std::size_t kMaxServiceBody = 256 * 1024;

struct PublicIpInfo {
  std::string ip;
  std::optional<std::string> country_code;  // lower case
  std::optional<std::string> city;
  std::optional<std::string> org;
  bool operator==(const PublicIpInfo&) const = default;
};

struct IpTimezone {
  std::string ip;
  std::optional<std::string> country;  // lower case
  std::optional<std::string> timezone;
  bool operator==(const IpTimezone&) const = default;
};

struct DnsServerInfo {
  std::string ip;  // never empty
  std::optional<std::string> country;  // lower case
  std::optional<std::string> country_name;
  std::optional<std::string> isp;
  bool operator==(const DnsServerInfo&) const = default;
};

// "ip", "countryCode", "city", "org", every key present.
json::OrderedJson public_ip_json(const PublicIpInfo& info);
// "ip", "country", "countryName", "isp".
json::OrderedJson dns_server_json(const DnsServerInfo& server);

// Readers of the services' bodies (outside input): each gives none for anything unusable.
// An IP-information or country-lookup answer: "ip" a string, then "country" (lower-cased),
// "city" and "org" where they are strings.
std::optional<PublicIpInfo> read_ip_answer(std::string_view body);
// An echo answer: the trimmed text when it is an IPv4 or IPv6 address.
std::optional<std::string> read_echo_answer(std::string_view body);
// A leak-test id: trimmed, 1 to 40 ASCII letters and digits (it becomes part of host names).
std::optional<std::string> read_leak_test_id(std::string_view body);
// A leak-test report: an array; its "dns" entries with a non-empty "ip", at most ten.
std::optional<std::vector<DnsServerInfo>> read_leak_report(std::string_view body);

bool is_ipv4_address(std::string_view text);
bool is_ipv6_address(std::string_view text);

// The IP-information service, then the country lookup, then the two echo services; the first
// usable answer wins. Fails only with "Cannot detect the public IP" (no code).
std::expected<PublicIpInfo, CommandError> lookup_public_ip(const http::Client& client,
                                                           const PrivacyServices& services = builtin_privacy_services());
std::optional<IpTimezone> lookup_ip_timezone(const http::Client& client,
                                             const PrivacyServices& services = builtin_privacy_services());
std::optional<std::string> lookup_ipv6(const http::Client& client,
                                       const PrivacyServices& services = builtin_privacy_services());
// Gets a test id, resolves six names under the service's domain, then reads which resolvers
// asked. None when the id or the report is unusable; an id that is not plain letters and digits
// is never looked up.
std::optional<std::vector<DnsServerInfo>> dns_leak_test(const http::Client& client,
                                                        const PrivacyServices& services = builtin_privacy_services());

struct PrivacyReport {
  std::optional<std::string> ip;
  std::optional<std::string> ip_country;
  std::optional<std::string> ip_timezone;
  std::optional<std::string> ipv6;
  std::optional<std::vector<DnsServerInfo>> dns;
  ProtectionState protection;
  bool operator==(const PrivacyReport&) const = default;
};

// "ip", "ipCountry", "ipTimezone", "ipv6", "dns", "protection".
json::OrderedJson privacy_report_json(const PrivacyReport& report);

// lookup_public_ip on `pool`; a lookup that delivers no result (it threw) found nothing.
async::Task<std::expected<PublicIpInfo, CommandError>> find_public_ip(asio::thread_pool& pool,
                                                                      std::shared_ptr<http::Client> client,
                                                                      PrivacyServices services);

// The time zone, IPv6 and leak-test lookups run at once on the `outside` pool and are awaited
// in that order (a slow time-zone lookup delays only its fall-back to lookup_public_ip); the
// service's live flags are read alongside them on the `service` lane, the saved choices once
// all have answered. Fails only when the protection state cannot be read.
async::Task<std::expected<PrivacyReport, CommandError>> privacy_check(
    AppState& state, asio::thread_pool& outside, asio::thread_pool& service, LiveProtectionQuery query,
    const PrivacyServices& services = builtin_privacy_services());

}  // namespace tvx::client
