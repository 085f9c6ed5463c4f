#pragma once
// Where the OpenVPN engine is installed, which folder it works in, and its files there.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvx::service {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The Windows search order, as a function of the program's folder and the environment:
// `<dir>\engine\bin\openvpn.exe`, then `OpenVPN\bin\openvpn.exe` under "ProgramW6432", else
// "ProgramFiles", else "C:\Program Files" (a variable counts when set and valid UTF-8, also
// empty). No program folder: no candidate at all.
std::vector<std::string> windows_engine_candidates(std::optional<std::string_view> program_dir,
                                                   const EnvLookup& env);

// The Linux search order: `<dir>/engine/bin/openvpn`, then `/usr/sbin/openvpn`; none without
// a program folder. The copy beside the program only when `beside_trusted`.
std::vector<std::filesystem::path> engine_candidates(
    const std::optional<std::filesystem::path>& program_dir, bool beside_trusted = true);

// A root service runs what lies beside its executable (the engine, the update folder) only
// when nobody but root can change it: every folder from / down to `dir` is root's and closed to
// writes by others. Otherwise the text says which folder fails.
std::expected<void, std::string> check_root_chain(const std::filesystem::path& dir);

// The first candidate that exists.
std::optional<std::filesystem::path> first_existing(
    const std::vector<std::filesystem::path>& candidates);

// The running program's own file (/proc/self/exe), when it can be determined.
std::optional<std::filesystem::path> own_executable();

std::optional<std::filesystem::path> find_openvpn_exe();

// The engine's folder `<temp root>/Tunvexor`. It will hold the engine's login file, so the
// root must be a chain of root-owned folders none of which others can write (never /tmp), and
// an existing folder must be a real folder of root's with mode 0700. Not created here.
std::expected<std::filesystem::path, std::string> engine_work_dir_in(
    const std::filesystem::path& temp_root);
// The service's temporary root on Linux is /run.
std::expected<std::filesystem::path, std::string> engine_work_dir();

// Creates `<temp root>/Tunvexor` (0700) when missing, then checks it as above.
std::expected<std::filesystem::path, std::string> make_engine_work_dir(
    const std::filesystem::path& temp_root);

// The files of the engine's folder: its configuration, its login and the status it writes.
inline constexpr std::string_view kEngineFiles[] = {"auth.txt", "conn.ovpn", "status.txt"};

// Writes a file of the engine folder: created 0600, truncated, never through a link.
std::expected<void, std::string> write_engine_file(const std::filesystem::path& dir, std::string_view name,
                                                   std::string_view content);
// Deletes one; one that is not there is no failure.
void delete_engine_file(const std::filesystem::path& dir, std::string_view name);

}  // namespace tvx::service
