/*
 * Answers how this process was started and whether a newer release is offered. The launch side
 * splits the argument list and tests it for two flags. update_check fetches through a
 * ManifestSource on the pool, keeps the offer if its version is newer and hands it to
 * update_check_reply, where no offer becomes null.
 */
#include "client/updates.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>

#include "client/api.hpp"
#include "protocol/manifest.hpp"

namespace tvx::client {

json::Json launch_flags(const std::vector<std::string>& args) {
  auto has = [&](std::string_view flag) { return std::ranges::find(args, flag) != args.end(); };
  json::Json reply = json::Json::object();
  reply["reconnect"] = has("--reconnect");
  reply["updated"] = has("--updated");
  reply["version"] = kRunningVersion;
  return reply;
}

std::vector<std::string> process_arguments() {
  // Arguments are separated by zero bytes, hence the binary read; a file that cannot be opened
  // gives an empty string and so no arguments.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    // The last argument may lack its zero byte. For the six bytes "a\0--x\0" the passes take 0 to
    // 1 and 2 to 5, and start becomes 6, which ends the loop without an empty extra argument.
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

json::Json update_check_reply(const std::optional<ReleaseOffer>& newer) {
  json::Json reply = json::Json::object();
  reply["current"] = kRunningVersion;
  reply["available"] = nullptr;
  if (newer) {
    json::Json available = json::Json::object();
    // The notes are any JSON value; written like the rest of the reply, keys sorted.
    available["notes"] = json::Json(newer->notes);
    available["version"] = newer->version;
    reply["available"] = std::move(available);
  }
  return reply;
}

ManifestSource builtin_manifest_source() {
  return {
      [](const http::Client& client, std::string_view base) -> std::expected<ReleaseOffer, std::string> {
        auto manifest = protocol::fetch_manifest(client, base);
        if (!manifest) return std::unexpected(manifest.error());
        return ReleaseOffer{std::move(manifest->version), std::move(manifest->notes)};
      },
      [](std::string_view version) { return protocol::is_newer_version(version); },
  };
}

async::Task<json::Json> update_check(AppState& state, asio::thread_pool& pool, const ManifestSource& source) {
  // The lock is released at the end of this statement, so it is not held across the await.
  const std::string base = base_url(state.config.lock()->api_base);
  const http::Client& client = *state.http;
  std::optional<ReleaseOffer> newer;
  try {
    // The captures refer to this frame and to the caller's source, which must live until the task
    // ends.
    auto fetched = co_await async::run_blocking(pool, [&source, &client, &base] { return source.fetch(client, base); });
    if (fetched && source.is_newer(fetched->version)) newer = std::move(*fetched);
  } catch (const std::exception&) {
    // A fetch that delivered nothing is a manifest that could not be read: nothing available.
  }
  co_return update_check_reply(newer);
}

}  // namespace tvx::client
