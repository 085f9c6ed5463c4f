/*
 * Asks outside web services for this machine's public address, time zone, IPv6 address and DNS
 * resolvers, and joins the answers with the protection state in one report. The blocking lookups
 * fetch through get() and pass the body to a reader that turns unusable input into none, so a
 * failed service shows as a missing fact. privacy_check posts three lookups and the live query
 * with start(), each writing to its own Pending, then awaits their events one after the other.
 * Until its event is set, a Pending belongs to the pool thread.
 */
#include "client/privacy.hpp"

#include <arpa/inet.h>

#include "base/text.hpp"
#include "client/ras.hpp"

namespace tvx::client {
namespace {

using json::OrderedJson;

OrderedJson optional_text(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// Treats "" like a missing member, so a blank country in a leak report ends up as null in the
// JSON.
std::optional<std::string> non_empty_member(const OrderedJson& o, std::string_view key) {
  auto v = json::string_member(o, key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> lower(std::optional<std::string> v) {
  if (v) *v = text::to_lower_ascii(*v);
  return v;
}

// The body of a GET, or none when the request got no whole answer. The status is not looked
// at: a service that answers usably with an odd status still counts.
std::optional<std::string> get(const http::Client& client, std::string url,
                               std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  http::Request r;
  r.url = std::move(url);
  r.timeout = timeout;
  r.max_body = kMaxServiceBody;
  auto answer = client.send(r);
  // A body that broke off is dropped whole, so the readers don't see a partial answer.
  if (!answer || answer->body_error) return std::nullopt;
  return std::move(answer->body);
}

std::optional<OrderedJson> json_object(std::string_view body) {
  auto v = json::read_strict(body);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// The host of "https://host[:port][/...]" ("[v6]" keeps its brackets off).
std::string url_host(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // Must come before the cut at ':', since an IPv6 address has colons of its own.
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

// A lookup started on a blocking pool; its result is awaited later. A lookup that throws leaves
// no value and its text in `failure`.
template <class T>
struct Pending {
  async::Event done;
  std::optional<T> value;
  // Set only when the lookup threw; a lookup that ended normally without a result leaves both this
  // and value empty.
  std::optional<std::string> failure;
};

template <class T, class F>
std::shared_ptr<Pending<T>> start(asio::thread_pool& pool, F lookup) {
  auto pending = std::make_shared<Pending<T>>();
  // The closure shares ownership of pending, so the pool thread can still write its result when
  // the waiting task is gone.
  asio::post(pool, [pending, lookup = std::move(lookup)]() mutable {
    try {
      pending->value = lookup();
    } catch (const std::exception& e) {
      pending->value.reset();
      pending->failure = e.what();
    } catch (...) {
      pending->value.reset();
      pending->failure = "unknown failure";
    }
    // Comes last and after both handlers: the waiter reads value and failure as soon as it wakes,
    // and would wait forever if a throw skipped this.
    pending->done.set();
  });
  return pending;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

const PrivacyServices& builtin_privacy_services() {
  // Built once on first use and kept until the program ends, so the reference can serve as a
  // default argument.
  static const PrivacyServices services{
      .ip_info = "https://ipinfo.io",
      .country_lookup = "https://api.country.is",
      .echo_a = "https://api.ipify.org",
      .echo_b = "https://icanhazip.com",
      .ipv6_echo = "https://api6.ipify.org",
      .leak_test = "https://bash.ws",
      .resolve = [](const std::vector<std::string>& names) { resolve_hosts(names); },
  };
  return services;
}

json::OrderedJson public_ip_json(const PublicIpInfo& info) {
  OrderedJson o = OrderedJson::object();
  o["ip"] = info.ip;
  o["countryCode"] = optional_text(info.country_code);
  o["city"] = optional_text(info.city);
  o["org"] = optional_text(info.org);
  return o;
}

json::OrderedJson dns_server_json(const DnsServerInfo& s) {
  OrderedJson o = OrderedJson::object();
  o["ip"] = s.ip;
  o["country"] = optional_text(s.country);
  o["countryName"] = optional_text(s.country_name);
  o["isp"] = optional_text(s.isp);
  return o;
}

bool is_ipv4_address(std::string_view text) {
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}

bool is_ipv6_address(std::string_view text) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &a) == 1;
}

std::optional<PublicIpInfo> read_ip_answer(std::string_view body) {
  auto o = json_object(body);
  if (!o) return std::nullopt;
  auto ip = json::string_member(*o, "ip");
  if (!ip) return std::nullopt;
  // Only "ip" is required; a missing country, city or org still leaves a usable answer.
  return PublicIpInfo{std::move(*ip), lower(json::string_member(*o, "country")), json::string_member(*o, "city"),
                      json::string_member(*o, "org")};
}

std::optional<std::string> read_echo_answer(std::string_view body) {
  if (!text::is_valid_utf8(body)) return std::nullopt;
  std::string_view address = text::trim(body);
  if (!is_ipv4_address(address) && !is_ipv6_address(address)) return std::nullopt;
  return std::string(address);
}

std::optional<std::string> read_leak_test_id(std::string_view body) {
  if (!text::is_valid_utf8(body)) return std::nullopt;
  std::string_view id = text::trim(body);
  // Checked after trimming, so a line feed at the end of the answer does not count towards the 40
  // characters.
  if (id.empty() || id.size() > kMaxLeakIdLength) return std::nullopt;
  for (char c : id) {
    if (!is_ascii_alnum(c)) return std::nullopt;
  }
  return std::string(id);
}

std::optional<std::vector<DnsServerInfo>> read_leak_report(std::string_view body) {
  auto v = json::read_strict(body);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<DnsServerInfo> servers;
  for (const auto& entry : *v) {
    // Counts accepted servers, not entries read: skipped entries before the tenth usable one do
    // not use up the limit.
    if (servers.size() == kMaxDnsServers) break;
    // A missing "type" also differs from "dns", so such an entry is skipped without spoiling the
    // report.
    if (!entry.is_object() || json::string_member(entry, "type") != "dns") continue;
    auto ip = non_empty_member(entry, "ip");
    if (!ip) continue;
    servers.push_back({std::move(*ip), lower(non_empty_member(entry, "country")), non_empty_member(entry, "country_name"),
                       non_empty_member(entry, "asn")});
  }
  // May be an empty list, which means a readable report without usable DNS entries; none means the
  // report itself was unusable.
  return servers;
}

// Tries the sources from the most to the least detailed. Both a failed request and an unreadable
// body lead on to the next one, one request at a time, so the waiting times add up when several
// services are slow.
std::expected<PublicIpInfo, CommandError> lookup_public_ip(const http::Client& client, const PrivacyServices& services) {
  if (auto body = get(client, services.ip_info + "/json")) {
    if (auto info = read_ip_answer(*body)) return std::move(*info);
  }
  if (auto body = get(client, services.country_lookup + "/")) {
    // Passes on only the address and country, even if this answer also holds a city or an
    // operator.
    if (auto info = read_ip_answer(*body)) return PublicIpInfo{std::move(info->ip), std::move(info->country_code), {}, {}};
  }
  for (const std::string* echo : {&services.echo_a, &services.echo_b}) {
    if (auto body = get(client, *echo + "/")) {
      if (auto ip = read_echo_answer(*body)) return PublicIpInfo{std::move(*ip), {}, {}, {}};
    }
  }
  return std::unexpected(message_error(kNoPublicIpText));
}

// Needs an "ip" but not a time zone: an answer without "timezone" still counts as a result, so
// privacy_check does not fall back after it.
std::optional<IpTimezone> lookup_ip_timezone(const http::Client& client, const PrivacyServices& services) {
  auto body = get(client, services.ip_info + "/json");
  if (!body) return std::nullopt;
  auto o = json_object(*body);
  if (!o) return std::nullopt;
  auto ip = json::string_member(*o, "ip");
  if (!ip) return std::nullopt;
  return IpTimezone{std::move(*ip), lower(json::string_member(*o, "country")), json::string_member(*o, "timezone")};
}

std::optional<std::string> lookup_ipv6(const http::Client& client, const PrivacyServices& services) {
  auto body = get(client, services.ipv6_echo + "/", kIpv6EchoTimeout);
  if (!body || !text::is_valid_utf8(*body)) return std::nullopt;
  std::string_view address = text::trim(*body);
  // Stricter than read_echo_answer, which would let an IPv4 address through and have it reported
  // as IPv6.
  if (!is_ipv6_address(address)) return std::nullopt;
  return std::string(address);
}

json::OrderedJson privacy_report_json(const PrivacyReport& r) {
  OrderedJson o = OrderedJson::object();
  o["ip"] = optional_text(r.ip);
  o["ipCountry"] = optional_text(r.ip_country);
  o["ipTimezone"] = optional_text(r.ip_timezone);
  o["ipv6"] = optional_text(r.ipv6);
  // Keeps null (the leak test gave no result) apart from [] (it ran and listed no resolver).
  if (r.dns) {
    OrderedJson list = OrderedJson::array();
    for (const auto& server : *r.dns) list.push_back(dns_server_json(server));
    o["dns"] = std::move(list);
  } else {
    o["dns"] = nullptr;
  }
  o["protection"] = protection_state_json(r.protection);
  return o;
}

async::Task<std::expected<PublicIpInfo, CommandError>> find_public_ip(asio::thread_pool& pool,
                                                                      std::shared_ptr<http::Client> client,
                                                                      PrivacyServices services) {
  // Starts out as the failure, so a lookup that throws leaves this error in place.
  std::expected<PublicIpInfo, CommandError> found = std::unexpected(message_error(kNoPublicIpText));
  try {
    // The lookup refers to this frame's copies, which outlive the await.
    const http::Client* c = client.get();
    const PrivacyServices* where = &services;
    found = co_await async::run_blocking(pool, [c, where] { return lookup_public_ip(*c, *where); });
  } catch (const std::exception&) {
    // A lookup that delivered nothing found nothing.
  }
  co_return found;
}

// Uses state again after the awaits, so state must outlive the task; services is copied before the
// first await. The protection state is put together last, from the live flags and state.
async::Task<std::expected<PrivacyReport, CommandError>> privacy_check(AppState& state, asio::thread_pool& outside,
                                                                      asio::thread_pool& service,
                                                                      LiveProtectionQuery query,
                                                                      const PrivacyServices& services) {
  // Each lookup holds the client and the services until it ends, also when this task is gone.
  std::shared_ptr<http::Client> client = state.http;
  auto where = std::make_shared<PrivacyServices>(services);
  auto timezone = start<IpTimezone>(outside, [client, where] { return lookup_ip_timezone(*client, *where); });
  auto ipv6 = start<std::string>(outside, [client, where] { return lookup_ipv6(*client, *where); });
  auto dns = start<std::vector<DnsServerInfo>>(outside, [client, where] { return dns_leak_test(*client, *where); });
  // The service's live flags alongside the lookups, on the service's lane.
  auto live = start<std::optional<json::OrderedJson>>(service, std::move(query));

  PrivacyReport report;
  co_await timezone->done.wait();
  if (timezone->value) {
    report.ip = timezone->value->ip;
    report.ip_country = timezone->value->country;
    report.ip_timezone = timezone->value->timezone;
  } else {
    // Runs only when the first lookup gave nothing, and starts again at the same IP-information
    // service before the others. Its success fills in address and country, while the time zone
    // stays none.
    auto fallback = co_await find_public_ip(outside, client, *where);
    if (fallback) {
      report.ip = fallback->ip;
      report.ip_country = fallback->country_code;
    }
  }
  co_await ipv6->done.wait();
  report.ipv6 = ipv6->value;
  co_await dns->done.wait();
  report.dns = dns->value;

  co_await live->done.wait();
  // Unlike the outside lookups, a live query that threw fails the whole check, and the facts
  // gathered so far are dropped.
  if (live->failure) co_return std::unexpected(message_error("Internal error: " + *live->failure));
  // A query that ended without flags is no failure: protection_state then gets none.
  report.protection = protection_state(state, live->value ? std::move(*live->value) : std::nullopt);
  co_return report;
}

std::optional<std::vector<DnsServerInfo>> dns_leak_test(const http::Client& client, const PrivacyServices& services) {
  auto id_body = get(client, services.leak_test + "/id", kLeakIdTimeout);
  if (!id_body) return std::nullopt;
  // The id goes into host names and a path: only plain letters and digits pass.
  auto id = read_leak_test_id(*id_body);
  if (!id) return std::nullopt;
  const std::string domain = url_host(services.leak_test);
  std::vector<std::string> names;
  // With id "ab12" and the built-in service this gives "1.ab12.bash.ws" up to "6.ab12.bash.ws".
  for (std::size_t i = 1; i <= kLeakTestNames; ++i) names.push_back(std::to_string(i) + "." + *id + "." + domain);
  if (services.resolve) {
    try {
      // Must end before the report is fetched, because the lookups themselves are what the service
      // records under this id.
      services.resolve(names);
    } catch (...) {
      // What the service saw is all that counts; a failed lookup changes nothing here.
    }
  }
  auto report = get(client, services.leak_test + "/dnsleak/test/" + *id + "?json", kLeakResultTimeout);
  if (!report) return std::nullopt;
  return read_leak_report(*report);
}

}  // namespace tvx::client
