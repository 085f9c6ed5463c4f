#pragma once
// The application's client of the vendor's backend: JSON over HTTPS under one base address.
//
// Every request blocks its thread until the answer (or its failure) is in: tasks run these
// calls on the runtime's blocking pool, never while a lock of the application state is held.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "base/json.hpp"
#include "client/device_info.hpp"

namespace tvx::client {

inline constexpr std::string_view kUserAgent = "Tunvexor/" TUNVEXOR_VERSION;
inline constexpr std::string_view kBuiltinAddress = TUNVEXOR_BASE_ADDRESS;
inline constexpr std::chrono::seconds kConnectTimeout{6};
inline constexpr std::chrono::seconds kRequestTimeout{15};
inline constexpr std::chrono::seconds kAssistantTimeout{150};

inline constexpr std::string_view kOfflineText = "No connection to the server. Check your internet connection.";

// The options of the application's one HTTP client: the user agent, 6 s to connect and 15 s for
// a whole request. `ca_file` is for tests; production trusts the system's roots.
http::ClientOptions backend_client_options(std::optional<std::string> ca_file = std::nullopt);

struct ApiError {
  enum class Kind { NotFound, Offline, Other };
  Kind kind = Kind::Other;
  std::string text;  // only for Other

  static ApiError not_found() { return {Kind::NotFound, {}}; }
  static ApiError offline() { return {Kind::Offline, {}}; }
  static ApiError other(std::string t) { return {Kind::Other, std::move(t)}; }
  bool operator==(const ApiError&) const = default;
};

// The user's text: "No account with this number", the offline text, or the carried text.
std::string api_error_message(const ApiError& e);

struct VpnInfo {
  std::string username;
  std::string password;
  std::optional<std::string> l2tp_psk{};     // "l2tpPsk"
  std::optional<std::uint64_t> expires_at{};  // "expiresAt", seconds since 1970
  bool operator==(const VpnInfo&) const = default;
};

struct AccountInfo {
  std::string number;
  bool premium = false;
  std::optional<std::uint64_t> premium_until{};  // "premiumUntil"
  std::optional<VpnInfo> vpn{};
  bool device_limit = false;                     // "deviceLimit"
  std::optional<std::uint32_t> max_devices{};    // "maxDevices"
  std::vector<DeviceInfo> devices{};
  bool assistant = false;
  bool operator==(const AccountInfo&) const = default;
};

// Strict readers of the backend's records: an object (unknown keys ignored) or an array of the
// values in field order. Error texts name the key and kinds, never a value.
std::expected<VpnInfo, std::string> read_vpn_info(const json::OrderedJson& v);
std::expected<AccountInfo, std::string> read_account_info(const json::OrderedJson& v);

// The setting when it holds anything but white space (taken as it stands), else the built-in
// address; every trailing "/" removed.
std::string base_url(std::optional<std::string_view> setting);

// The device name: "COMPUTERNAME", else (only when unset or not UTF-8) "HOSTNAME"; "Device"
// when the one found is missing or blank. `env` returns a variable's value or nothing.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::string device_name(const EnvLookup& env);
std::optional<std::string> process_env(const char* name);

// Adds "X-Device-Id", "X-Device-Name" and "X-Device-Platform" ("windows"), in this order.
// An invalid value is kept: the request then fails before it is sent.
http::Request add_device_headers(http::Request request, std::string_view device_id,
                                 const EnvLookup& env = process_env);

// The answer's JSON (a body that failed or is not JSON reads as null), or the error its
// status means.
std::expected<json::OrderedJson, ApiError> read_api_response(const http::Response& response);

// A request without an answer: Offline for a connection that could not be made or a time-out;
// Other with the failure's text for anything else (a reset or a close after the request was
// sent, a request that could not be built, a refused redirect).
ApiError transport_error(const http::Failure& failure);

std::expected<std::string, ApiError> create_account(const http::Client& client, std::string_view base);
std::expected<AccountInfo, ApiError> fetch_account(const http::Client& client, std::string_view base,
                                                   std::string_view device_id, std::string_view account_number);
std::expected<void, ApiError> post_remove_device(const http::Client& client, std::string_view base,
                                                 std::string_view device_id, std::string_view account_number,
                                                 std::string_view remove_id);
// The server list's JSON as it stands (parse_server_list reads it).
std::expected<json::OrderedJson, ApiError> fetch_servers(const http::Client& client, std::string_view base);

struct AssistantFailure {
  std::string code;
  std::string message;
  bool operator==(const AssistantFailure&) const = default;
};
// POST with the body (150 s limit) or, without one, GET under the client's limit.
std::expected<json::OrderedJson, AssistantFailure> assistant_request(const http::Client& client, std::string_view base,
                                                                     std::string_view account_number,
                                                                     const std::optional<json::Json>& body);

}  // namespace tvx::client
