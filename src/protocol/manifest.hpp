#pragma once
// The update manifest the backend publishes for our platform, and the version test. Shared by
// the service's update installation and the application's update check; neither checks the
// signature here (update_signature does).
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "base/json.hpp"

namespace tvx::protocol {

inline constexpr std::string_view PLATFORM_NAME = "windows";
inline constexpr std::string_view RUNNING_VERSION = TUNVEXOR_VERSION;
inline constexpr std::chrono::seconds MANIFEST_TIMEOUT{20};
// A manifest is a few hundred bytes; the notes get generous room, nothing more.
inline constexpr std::size_t MANIFEST_MAX_BYTES = 1024 * 1024;

struct Manifest {
  std::string version;
  std::uint64_t size = 0;
  std::string sha256;
  std::string signature;
  json::OrderedJson notes;  // passed on unchanged; null when missing
  bool operator==(const Manifest&) const = default;
};

// An object (members in any order, others ignored, none twice) or an array in the order
// version, size, sha256, signature[, notes].
std::expected<Manifest, std::string> read_manifest(const json::OrderedJson& value);
// The whole text: exactly one JSON value.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// GET {base}/v1/update/windows with a 20 s limit for the whole request. A status outside 2xx
// gives "update manifest: HTTP 404 Not Found" without reading the body. Blocks the calling
// thread: tasks run it on a blocking pool.
std::expected<Manifest, std::string> fetch_manifest(const http::Client& client, std::string_view base);

// True when `candidate` is newer than the running version; unreadable pieces count as 0.
bool is_newer_version(std::string_view candidate, std::string_view running = RUNNING_VERSION);

}  // namespace tvx::protocol
