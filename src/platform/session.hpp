#pragma once
// Stand-in for starting a program as the user signed in to a session. On Linux a session is
// the audit session id (/proc/PID/sessionid, 4294967295 when unset): its user is the login uid
// of the session's processes, its display environment comes from one of them that shows a
// display, and the console session is the active session of seat0 as logind records it.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvx::platform {

// Where the system's records are read; tests place fake trees.
struct SessionSources {
  std::filesystem::path proc = "/proc";
  std::filesystem::path logind = "/run/systemd";
};

struct SessionUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::vector<std::string> env;  // "NAME=value": the user's own, then the session's display variables
};

// The user of a session with the environment to start a program in it; "no user in session N"
// when nobody is signed in to it (always for 4294967295).
std::expected<SessionUser, std::string> find_session_user(std::uint32_t session, const SessionSources& sources = {});

// The active session of seat0, or none.
std::optional<std::uint32_t> active_console_session(const SessionSources& sources = {});

// Starts `program` with the blank-separated `arguments` (never through a shell) as the user of
// the session, in its own process session, with the program's folder as the current folder.
// Does not wait for the program.
std::expected<void, std::string> launch_in_session(const std::filesystem::path& program, std::string_view arguments,
                                                   std::uint32_t session, const SessionSources& sources = {});

}  // namespace tvx::platform
