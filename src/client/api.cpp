/*
 * Builds the backend requests, sends them through the `http::Client` passed in and turns each
 * outcome into a typed record, plain JSON or an error. A call assembles its request with the small
 * helpers, and `exchange` sends it and sorts the outcome: no answer goes through
 * `transport_error`, an answer through `read_api_response`. The strict record readers then check
 * the JSON field by field and stop at the first mismatch. `assistant_request` sends for itself,
 * because its failures carry a code as well as a text. Nothing is kept between calls: the base
 * address, device id and account number come in as arguments.
 */
#include "client/api.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace tvx::client {
namespace {

using json::OrderedJson;

std::string wrong(std::string_view record, std::string_view key, std::string_view expected, const OrderedJson& v) {
  return std::string(record) + ": \"" + std::string(key) + "\": expected " + std::string(expected) + ", found " +
         std::string(json::kind_name(v));
}

// For record "vpn" and key "password" this gives `vpn: missing "password"`.
std::string missing(std::string_view record, std::string_view key) {
  return std::string(record) + ": missing \"" + std::string(key) + "\"";
}

// Field readers for one record: required fields fail when absent, optional ones read null as none.
struct Fields {
  std::string_view record;
  // A reference, not a copy: the vector must outlive this reader, so callers keep the
  // `record_fields` result in a local beside it. A null pointer in it stands for a key that the
  // record did not have.
  const std::vector<const OrderedJson*>& f;

  // Only an absent key counts as missing. A JSON null is handed to `read` like any other value,
  // and a refusal is reported as the wrong kind.
  template <class T, class Read>
  std::expected<T, std::string> required(std::size_t i, std::string_view key, std::string_view kind, Read read) const {
    if (!f[i]) return std::unexpected(missing(record, key));
    auto v = read(*f[i]);
    if (!v) return std::unexpected(wrong(record, key, kind, *f[i]));
    return std::move(*v);
  }

  // Two layers: the outer result fails on a value of the wrong kind, the inner optional is empty
  // for an absent key or null. A malformed optional field therefore still fails the record instead
  // of being passed over.
  template <class T, class Read>
  std::expected<std::optional<T>, std::string> optional(std::size_t i, std::string_view key, std::string_view kind,
                                                        Read read) const {
    if (!f[i] || f[i]->is_null()) return std::optional<T>{};
    auto v = read(*f[i]);
    if (!v) return std::unexpected(wrong(record, key, kind, *f[i]));
    return std::optional<T>(std::move(*v));
  }

  // Absent means false, but a null that is present goes on to `required` and is not taken as
  // absent.
  std::expected<bool, std::string> flag(std::size_t i, std::string_view key) const {
    if (!f[i]) return false;
    return required<bool>(i, key, "a boolean", json::as_bool);
  }
};

constexpr std::string_view kText = "a string";
constexpr std::string_view kU64 = "an unsigned 64-bit integer";
constexpr std::string_view kU32 = "an unsigned 32-bit integer";

// Reads the body as JSON; a body that failed or is not JSON is null.
OrderedJson body_json(const http::Response& r) {
  // A failed body is dropped whole, whatever part of it arrived. The status still decides
  // afterwards, so a 2xx answer can succeed with null as its JSON.
  if (r.body_error) return nullptr;
  auto v = json::read_strict(r.body);
  return v ? std::move(*v) : OrderedJson(nullptr);
}

std::string server_error(int status) { return "Server error " + http::status_text(status); }

// Base and path are joined as they are: the path brings the slash, so the base must not end in
// one, which `base_url` sees to. The timeout is left untouched, so the client's own limit holds
// unless the caller sets another.
http::Request request(std::string method, std::string_view base, std::string_view path) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::string(base) + std::string(path);
  return r;
}

void add_authorization(http::Request& r, std::string_view account_number) {
  r.headers.push_back({"Authorization", "Account " + std::string(account_number)});
}

void set_json_body(http::Request& r, const json::Json& body) {
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = json::write_compact(body);
}

// Sends and reads the answer through the standard mapping.
std::expected<OrderedJson, ApiError> exchange(const http::Client& client, const http::Request& r) {
  auto response = client.send(r);
  if (!response) return std::unexpected(transport_error(response.error()));
  return read_api_response(*response);
}

}  // namespace

http::ClientOptions backend_client_options(std::optional<std::string> ca_file) {
  http::ClientOptions o;
  o.user_agent = std::string(kUserAgent);
  o.connect_timeout = kConnectTimeout;
  o.timeout = kRequestTimeout;
  o.ca_file = std::move(ca_file);
  return o;
}

// The switch names every kind and has no default, so a compiler can warn when a new kind is added
// without a text.
std::string api_error_message(const ApiError& e) {
  switch (e.kind) {
    case ApiError::Kind::NotFound: return "No account with this number";
    case ApiError::Kind::Offline: return std::string(kOfflineText);
    case ApiError::Kind::Other: break;
  }
  return e.text;
}

std::expected<VpnInfo, std::string> read_vpn_info(const OrderedJson& v) {
  // The order of these keys fixes the indexes used below (0 is "username", 3 is "expiresAt"). It
  // is also the order in which an array record is read, so a key can't be moved or inserted
  // without changing both.
  auto fields = json::record_fields(v, {"username", "password", "l2tpPsk", "expiresAt"});
  if (!fields) return std::unexpected("vpn: " + fields.error());
  Fields f{"vpn", *fields};
  auto username = f.required<std::string>(0, "username", kText, json::as_string);
  if (!username) return std::unexpected(username.error());
  auto password = f.required<std::string>(1, "password", kText, json::as_string);
  if (!password) return std::unexpected(password.error());
  auto psk = f.optional<std::string>(2, "l2tpPsk", kText, json::as_string);
  if (!psk) return std::unexpected(psk.error());
  auto expires = f.optional<std::uint64_t>(3, "expiresAt", kU64, json::as_u64);
  if (!expires) return std::unexpected(expires.error());
  return VpnInfo{std::move(*username), std::move(*password), std::move(*psk), *expires};
}

std::expected<AccountInfo, std::string> read_account_info(const OrderedJson& v) {
  // As in `read_vpn_info`, positions are the contract: "vpn" is 3 and "devices" is 6 in the direct
  // lookups below.
  auto fields = json::record_fields(
      v, {"number", "premium", "premiumUntil", "vpn", "deviceLimit", "maxDevices", "devices", "assistant"});
  if (!fields) return std::unexpected("account: " + fields.error());
  Fields f{"account", *fields};
  AccountInfo a;
  auto number = f.required<std::string>(0, "number", kText, json::as_string);
  if (!number) return std::unexpected(number.error());
  a.number = std::move(*number);
  auto premium = f.required<bool>(1, "premium", "a boolean", json::as_bool);
  if (!premium) return std::unexpected(premium.error());
  a.premium = *premium;
  auto until = f.optional<std::uint64_t>(2, "premiumUntil", kU64, json::as_u64);
  if (!until) return std::unexpected(until.error());
  a.premium_until = *until;
  // Absent or null leaves the login empty, but a malformed one fails the whole account. The
  // prefixes add up: a login without its password gives `account: vpn: missing "password"`.
  if (const OrderedJson* vpn = (*fields)[3]; vpn && !vpn->is_null()) {
    auto login = read_vpn_info(*vpn);
    if (!login) return std::unexpected("account: " + login.error());
    a.vpn = std::move(*login);
  }
  auto limit = f.flag(4, "deviceLimit");
  if (!limit) return std::unexpected(limit.error());
  a.device_limit = *limit;
  auto max = f.optional<std::uint32_t>(5, "maxDevices", kU32, json::as_u32);
  if (!max) return std::unexpected(max.error());
  a.max_devices = *max;
  // Unlike the optional fields, a null here is an error, since it is not an array; only an absent
  // key leaves the list empty. One unreadable device fails the account.
  if (const OrderedJson* devices = (*fields)[6]) {
    if (!devices->is_array()) return std::unexpected(wrong("account", "devices", "an array", *devices));
    for (const auto& d : *devices) {
      auto device = read_device_info(d);
      if (!device) return std::unexpected("account: " + device.error());
      a.devices.push_back(std::move(*device));
    }
  }
  auto assistant = f.flag(7, "assistant");
  if (!assistant) return std::unexpected(assistant.error());
  a.assistant = *assistant;
  return a;
}

std::string base_url(std::optional<std::string_view> setting) {
  // The blank test only chooses between the two; the chosen text is not trimmed. The view borrows
  // from the caller's setting or the constant and is copied on return. A setting of "host//" gives
  // "host".
  std::string_view base = (setting && !text::is_blank(*setting)) ? *setting : kBuiltinAddress;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// A variable set to nothing gives an empty string, not none. `device_name` depends on the
// difference.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string device_name(const EnvLookup& env) {
  auto read = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (v && !text::is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  auto candidate = read("COMPUTERNAME");
  if (!candidate) candidate = read("HOSTNAME");
  // The blank test comes after the choice of variable: with "COMPUTERNAME" set to spaces and
  // "HOSTNAME" to "desk", the result is "Device", not "desk".
  if (candidate && !text::is_blank(*candidate)) return std::move(*candidate);
  return "Device";
}

http::Request add_device_headers(http::Request r, std::string_view device_id, const EnvLookup& env) {
  r.headers.push_back({"X-Device-Id", std::string(device_id)});
  r.headers.push_back({"X-Device-Name", device_name(env)});
  r.headers.push_back({"X-Device-Platform", "windows"});
  return r;
}

std::expected<OrderedJson, ApiError> read_api_response(const http::Response& response) {
  OrderedJson body = body_json(response);
  // The status alone is not enough: a 404 without this code, say an HTML page from a wrong path,
  // becomes Other. `run_account_sync` clears the stored account on NotFound, so a looser test here
  // would drop accounts on unrelated 404s.
  if (response.status == 404 && json::string_member(body, "error") == "not_found") return std::unexpected(ApiError::not_found());
  // The body may be null here, so callers that need a field must check for it themselves.
  if (response.status >= 200 && response.status <= 299) return body;
  if (auto message = json::string_member(body, "message")) return std::unexpected(ApiError::other(std::move(*message)));
  return std::unexpected(ApiError::other(server_error(response.status)));
}

ApiError transport_error(const http::Failure& failure) {
  // Only a connection that could not be made or a time-out is "offline": a request that was sent
  // and then lost (a reset, a close without an answer) is reported with what happened to it.
  if (failure.has_cause(http::CauseKind::Connect) || failure.has_cause(http::CauseKind::Timeout))
    return ApiError::offline();
  return ApiError::other(failure.text());
}

// Sent without device headers or authorization, as there is no account number yet. A 2xx answer
// without a "number" string counts as a failure, so the caller never stores an account without
// one.
std::expected<std::string, ApiError> create_account(const http::Client& client, std::string_view base) {
  auto answer = exchange(client, request("POST", base, "/v1/accounts"));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto number = json::string_member(*answer, "number")) return std::move(*number);
  return std::unexpected(ApiError::other("The server did not issue an account number"));
}

std::expected<AccountInfo, ApiError> fetch_account(const http::Client& client, std::string_view base,
                                                   std::string_view device_id, std::string_view account_number) {
  auto r = add_device_headers(request("GET", base, "/v1/account"), device_id);
  add_authorization(r, account_number);
  auto answer = exchange(client, r);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto account = read_account_info(*answer);
  // An unreadable record is Other, never NotFound, so a sync keeps the stored account and reports
  // it as not online.
  if (!account) return std::unexpected(ApiError::other("Unexpected server answer: " + account.error()));
  return std::move(*account);
}

// `device_id` names the device that asks and goes into the headers; `remove_id` names the one to
// remove and goes into the body. Success rests on the status alone: the answer's JSON is not
// looked at.
std::expected<void, ApiError> post_remove_device(const http::Client& client, std::string_view base,
                                                 std::string_view device_id, std::string_view account_number,
                                                 std::string_view remove_id) {
  auto r = add_device_headers(request("POST", base, "/v1/devices/remove"), device_id);
  add_authorization(r, account_number);
  json::Json body;
  body["deviceId"] = std::string(remove_id);
  set_json_body(r, body);
  auto answer = exchange(client, r);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

std::expected<OrderedJson, ApiError> fetch_servers(const http::Client& client, std::string_view base) {
  return exchange(client, request("GET", base, "/v1/servers"));
}

// Doesn't use `exchange`, since `read_api_response` would drop the "error" code that the caller
// gets here. A 404 has no special meaning on this path.
std::expected<OrderedJson, AssistantFailure> assistant_request(const http::Client& client, std::string_view base,
                                                               std::string_view account_number,
                                                               const std::optional<json::Json>& body) {
  auto r = request(body ? "POST" : "GET", base, "/v1/assistant");
  if (body) {
    set_json_body(r, *body);
    r.timeout = kAssistantTimeout;
  }
  add_authorization(r, account_number);
  auto response = client.send(r);
  if (!response) {
    ApiError e = transport_error(response.error());
    if (e.kind == ApiError::Kind::Offline) return std::unexpected(AssistantFailure{"offline", std::string(kOfflineText)});
    return std::unexpected(AssistantFailure{"failed", std::move(e.text)});
  }
  OrderedJson answer = body_json(*response);
  if (response->status >= 200 && response->status <= 299) return answer;
  // Code and message fall back separately: an answer with only a "message" keeps it under the code
  // "failed", and one that is not JSON gives "failed" with the status text.
  return std::unexpected(AssistantFailure{json::string_member(answer, "error").value_or("failed"),
                                          json::string_member(answer, "message").value_or(server_error(response->status))});
}

}  // namespace tvx::client
