#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/unique_fd.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "platform/session.hpp"

namespace tvx::platform {
namespace {

namespace fs = std::filesystem;

// The variables of a desktop session that a program needs to show a window and reach the
// session's bus; nothing else of another process's environment is taken over.
constexpr std::array kDisplayVariables = {
    "DISPLAY",         "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
    "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "LANG", "LANGUAGE", "PATH"};
constexpr std::size_t kMaxEnviron = 256 * 1024;

std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
  return out;
}

std::optional<std::uint32_t> read_u32(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "KEY=value" lines of a logind record.
std::optional<std::string> record_value(const std::string& record, std::string_view key) {
  std::string_view rest = record;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::vector<std::string> display_variables(const std::string& environ) {
  std::vector<std::string> out;
  std::string_view rest = environ;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos &&
        std::find(kDisplayVariables.begin(), kDisplayVariables.end(), entry.substr(0, eq)) != kDisplayVariables.end()) {
      out.emplace_back(entry);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

bool shows_display(const std::vector<std::string>& vars) {
  return std::any_of(vars.begin(), vars.end(), [](const std::string& v) {
    return v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=");
  });
}

std::string no_user(std::uint32_t session) { return "no user in session " + std::to_string(session); }

std::vector<std::string> split_arguments(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}


}  // namespace

std::expected<SessionUser, std::string> find_session_user(std::uint32_t session, const SessionSources& sources) {
  if (session == UNKNOWN_SESSION) return std::unexpected(no_user(session));
  std::optional<uid_t> uid;
  std::vector<std::string> display;
  std::error_code ec;
  for (fs::directory_iterator it(sources.proc, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    auto sid = read_small_file(it->path() / "sessionid", 64);
    if (!sid || read_u32(*sid) != session) continue;
    auto login = read_small_file(it->path() / "loginuid", 64);
    auto login_uid = login ? read_u32(*login) : std::nullopt;
    if (!login_uid || *login_uid == UNKNOWN_SESSION) continue;
    if (uid && *uid != *login_uid) continue;
    uid = *login_uid;
    if (!display.empty()) continue;
    // Only a process that runs as the session's user tells its display.
    struct stat st{};
    if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != *uid) continue;
    if (auto environ = read_small_file(it->path() / "environ", kMaxEnviron)) {
      auto vars = display_variables(*environ);
      if (shows_display(vars)) display = std::move(vars);
    }
  }
  if (!uid) return std::unexpected(no_user(session));

  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::unexpected(no_user(session));
  SessionUser user;
  user.uid = pw.pw_uid;
  user.gid = pw.pw_gid;
  int count = 64;
  user.groups.resize(static_cast<std::size_t>(count));
  if (::getgrouplist(pw.pw_name, pw.pw_gid, user.groups.data(), &count) < 0) {
    user.groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, user.groups.data(), &count) < 0) count = 0;
  }
  user.groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  user.env = {std::string("HOME=") + pw.pw_dir, std::string("USER=") + pw.pw_name,
              std::string("LOGNAME=") + pw.pw_name, std::string("SHELL=") + pw.pw_shell};
  bool has_path = false;
  for (auto& v : display) {
    has_path = has_path || v.starts_with("PATH=");
    user.env.push_back(std::move(v));
  }
  if (!has_path) user.env.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
  return user;
}

std::optional<std::uint32_t> active_console_session(const SessionSources& sources) {
  auto seat = read_small_file(sources.logind / "seats" / "seat0", 64 * 1024);
  if (!seat) return std::nullopt;
  auto active = record_value(*seat, "ACTIVE");
  if (!active || active->empty() || active->find('/') != std::string::npos || *active == "." || *active == "..") {
    return std::nullopt;
  }
  auto record = read_small_file(sources.logind / "sessions" / *active, 64 * 1024);
  if (!record) return std::nullopt;
  auto audit = record_value(*record, "AUDIT");
  if (!audit) return std::nullopt;
  auto id = read_u32(*audit);
  if (!id || *id == UNKNOWN_SESSION) return std::nullopt;
  return id;
}

std::expected<void, std::string> launch_in_session(const fs::path& program, std::string_view arguments,
                                                   std::uint32_t session, const SessionSources& sources) {
  auto user = find_session_user(session, sources);
  if (!user) return std::unexpected(user.error());
  // Inside the user's login session (its login uid set before the user's ids are taken), so the
  // service's pipe admits it; in a process session of its own; outside the service's groups.
  SpawnOptions options{.program = program,
                       .args = split_arguments(arguments),
                       .work_dir = program.has_parent_path() ? program.parent_path() : fs::path(),
                       .env = user->env,
                       .user = ChildUser{user->uid, user->gid, user->groups, user->uid},
                       .new_session = true};
  if (auto started = spawn_detached(options); !started) {
    return std::unexpected("CreateProcessAsUser failed (" + started.error() + ")");
  }
  return {};
}

}  // namespace tvx::platform
