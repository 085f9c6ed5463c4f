#pragma once
// The update and launch commands: how this process was started, and whether the backend offers
// a newer release. Both always answer with a JSON object (keys sorted), never an error.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "client/state.hpp"

namespace tvx::client {

inline constexpr std::string_view kRunningVersion = TUNVEXOR_VERSION;

// {"reconnect", "updated", "version"}: whether an argument is exactly "--reconnect" or
// "--updated" (the service adds them when it reopens the application after an update).
json::Json launch_flags(const std::vector<std::string>& args);

// This process's arguments, the program path included (empty when they cannot be read).
std::vector<std::string> process_arguments();

// A release the backend offers.
struct ReleaseOffer {
  std::string version;
  json::OrderedJson notes;  // as the manifest has them; null when it has none
};

// {"available": null or {"notes", "version"}, "current"}.
json::Json update_check_reply(const std::optional<ReleaseOffer>& newer);

// What the check asks of the updates module: the manifest's version and notes from
// GET {base}/v1/update/windows (20 s limit), and whether a version is newer than this one.
struct ManifestSource {
  std::function<std::expected<ReleaseOffer, std::string>(const http::Client&, std::string_view base)> fetch;
  std::function<bool(std::string_view version)> is_newer;
};

// The service's manifest reader and version test, on the application's client.
ManifestSource builtin_manifest_source();

// Fetches the manifest with the application's client under the "api_base" address (else the
// built-in one); any failure, like a release that is not newer or a fetch that throws, gives
// "available" null. The failure's text is dropped.
async::Task<json::Json> update_check(AppState& state, asio::thread_pool& pool, const ManifestSource& source);

}  // namespace tvx::client
