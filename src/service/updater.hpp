#pragma once
// Signed updates: the pipe's "update" request downloads, checks and starts the installer and
// leaves a hand-over record; the next service start reads it and reopens the application in
// the session that asked for the update.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/json.hpp"
#include "protocol/manifest.hpp"
#include "service/context.hpp"
#include "service/status_reply.hpp"
#include "service/update_signature.hpp"

namespace tvx::service {

inline constexpr std::string_view BUILTIN_ADDRESS = TUNVEXOR_BASE_ADDRESS;
inline constexpr std::chrono::seconds UPDATE_TIMEOUT{600};
inline constexpr std::uint64_t MAX_INSTALLER_SIZE = 314572800;  // 300 MiB
inline constexpr std::uint64_t RELAUNCH_WINDOW = 900;           // seconds
inline constexpr std::string_view RELAUNCH_FILE = "relaunch.json";

// The hand-over record "relaunch.json".
struct Relaunch {
  std::uint32_t session = 0;
  bool reconnect = false;
  std::string version;
  std::uint64_t at = 0;
  bool operator==(const Relaunch&) const = default;
};

// Compact JSON with the members in the order session, reconnect, version, at.
std::string encode_relaunch(const Relaunch& r);
// An object (all four members, none twice, others ignored) or an array in that order.
std::expected<Relaunch, std::string> parse_relaunch(std::string_view text);

// The running executable, and the folder "update" beside it; none when unknown.
std::optional<std::filesystem::path> executable_path();
std::optional<std::filesystem::path> update_dir();
// The same, or why there is none: "no install dir" when the executable is unknown, or the
// folder that lets another account than root change what the service would install and run.
std::expected<std::filesystem::path, std::string> checked_update_dir();

// Deletes every file in the folder whose extension is exactly "exe"; reports nothing.
void remove_old_installers(const std::filesystem::path& folder);
// Writes "relaunch.json" in the folder (created or replaced, never through a link).
std::expected<void, std::string> write_relaunch(const std::filesystem::path& folder, const Relaunch& r);
// Starts the installer with the single argument "/S", detached; does not wait for it.
std::expected<void, std::string> start_installer(const std::filesystem::path& installer);

using LogFn = std::function<void(std::string_view)>;

// Production passes the built-in values; tests place the server, the key and the folders.
struct UpdateOptions {
  std::string base_address = std::string(BUILTIN_ADDRESS);
  std::optional<std::string> ca_file{};
  std::expected<std::filesystem::path, std::string> folder = checked_update_dir();
  UpdatePublicKey public_key = UPDATE_PUBLIC_KEY;
  std::chrono::milliseconds timeout = UPDATE_TIMEOUT;
  std::function<std::uint64_t()> clock{};  // unix_now when empty
  LogFn log{};                             // service_log when empty
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> start = start_installer;
};

// The whole update, blocking its thread: the installed version, or the error text
// ("no_update" when the manifest is not newer). One update runs at a time.
std::expected<std::string, std::string> run_update(std::uint32_t session, bool reconnect, const UpdateOptions& options);

// The reply: "ok" true with the version, or "ok" false with "no_update" / "update_failed"
// (the error text is logged as "update: ..."); the rest from `status`.
protocol::Reply update_reply(protocol::Reply status, const std::expected<std::string, std::string>& outcome, const LogFn& log);

// The pipe's update request. `status` is the reply built when the request arrived (the reconnect
// flag came from it); the answer is made from that same reply.
async::Task<protocol::Reply> install_update(protocol::Reply status, std::uint32_t session, bool reconnect);
async::Task<protocol::Reply> install_update(protocol::Reply status, std::uint32_t session, bool reconnect,
                                         UpdateOptions options);

using SessionLauncher =
    std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view, std::uint32_t)>;

struct RelaunchOptions {
  std::optional<std::filesystem::path> folder = update_dir();
  std::optional<std::filesystem::path> program = executable_path();
  std::string running_version = std::string(protocol::RUNNING_VERSION);
  std::function<std::uint64_t()> clock{};  // unix_now when empty
  LogFn log{};                             // service_log when empty
  SessionLauncher launch{};                // platform::launch_in_session when empty
  std::function<std::optional<std::uint32_t>()> console_session{};  // platform::active_console_session when empty
};

// Finishes an update hand-over left by the previous run; never fails.
void read_relaunch();
void read_relaunch(const RelaunchOptions& options);

}  // namespace tvx::service
