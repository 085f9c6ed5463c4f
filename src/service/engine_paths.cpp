/*
 * Picks the OpenVPN executable a root service may start and guards the folder that engine works
 * in. On Linux the copy beside the program is offered only after its folders and the file itself
 * pass ownership and mode checks with lstat; otherwise the system path is the sole candidate. The
 * work folder follows the same rule, and make_engine_work_dir checks, creates and checks again.
 * The file helpers at the end work in the folder passed to them and do not call these checks.
 */
#include "service/engine_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

namespace tvx::service {
namespace fs = std::filesystem;

std::vector<std::string> windows_engine_candidates(std::optional<std::string_view> program_dir,
                                                   const EnvLookup& env) {
  if (!program_dir) return {};
  auto variable = [&](std::string_view name) -> std::optional<std::string> {
    auto v = env(name);
    // A value that is not valid UTF-8 is treated as unset, so the chain moves on to the next
    // variable.
    if (v && !text::is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  std::string program_files = variable("ProgramW6432")
                                  .or_else([&] { return variable("ProgramFiles"); })
                                  .value_or("C:\\Program Files");
  return {std::string(*program_dir) + "\\engine\\bin\\openvpn.exe",
          program_files + "\\OpenVPN\\bin\\openvpn.exe"};
}

std::vector<fs::path> engine_candidates(const std::optional<fs::path>& program_dir, bool beside_trusted) {
  if (!program_dir) return {};
  if (!beside_trusted) return {"/usr/sbin/openvpn"};
  return {*program_dir / "engine" / "bin" / "openvpn", "/usr/sbin/openvpn"};
}

std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::exists(c, ec)) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> own_executable() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty() || !self.has_parent_path()) return std::nullopt;
  return self;
}

namespace {

// lstat reports a link as a link, so the callers' tests for a folder or a regular file refuse one.
std::expected<struct stat, std::string> stat_no_follow(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0)
    return std::unexpected(
        p.string() + ": " + files::errno_text(errno));
  return st;
}

}  // namespace

// Every folder from / down to `dir` must be root's and closed to writes by others, so no
// other account can swap a folder on the way.
std::expected<void, std::string> check_root_chain(const fs::path& dir) {
  // `p` grows part by part: /run/x is checked as /, then /run, then /run/x, and the first folder
  // that fails ends the walk.
  fs::path p;
  for (const auto& part : dir) {
    p /= part;
    auto st = stat_no_follow(p);
    if (!st) return std::unexpected(st.error());
    if (!S_ISDIR(st->st_mode))
      return std::unexpected(p.string() + " is not a folder");
    if (st->st_uid != 0 || (st->st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return std::unexpected(p.string() + " is writable by others than root");
  }
  return {};
}

std::optional<fs::path> find_openvpn_exe() {
  auto self = own_executable();
  if (!self) return std::nullopt;
  // The engine beside the program, its folders and the file itself all root's alone.
  fs::path beside = self->parent_path() / "engine" / "bin";
  bool trusted = check_root_chain(beside).has_value();
  // The file is looked at only after its folders pass, since whoever can write a folder could
  // replace the file in it.
  if (trusted) {
    auto st = stat_no_follow(beside / "openvpn");
    trusted = st && S_ISREG(st->st_mode) && st->st_uid == 0 && (st->st_mode & (S_IWGRP | S_IWOTH)) == 0;
  }
  return first_existing(engine_candidates(self->parent_path(), trusted));
}

std::expected<fs::path, std::string> engine_work_dir_in(const fs::path& temp_root) {
  if (!temp_root.is_absolute())
    return std::unexpected(temp_root.string() + " is not an absolute path");
  // Resolves `.` and `..` in the text first, so /run/../tmp is checked as /tmp.
  fs::path root = temp_root.lexically_normal();
  if (auto ok = check_root_chain(root); !ok) return std::unexpected(ok.error());
  fs::path dir = root / "Tunvexor";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    // A missing folder is a success too: the caller gets the path, not a promise that it exists.
    if (errno == ENOENT) return dir;
    return std::unexpected(dir.string() + ": " + files::errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  // The mask 07777 takes in the setuid, setgid and sticky bits, so 02700 is refused as well as
  // 0755.
  if (st.st_uid != 0 || (st.st_mode & 07777) != 0700)
    return std::unexpected(dir.string() + " is not root's alone (0700)");
  return dir;
}

std::expected<fs::path, std::string> engine_work_dir() { return engine_work_dir_in("/run"); }

std::expected<fs::path, std::string> make_engine_work_dir(const fs::path& temp_root) {
  auto dir = engine_work_dir_in(temp_root);
  if (!dir) return dir;
  // EEXIST passes because the second check judges whatever now has that name; it also catches a
  // folder whose mode the umask cut below 0700.
  if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot make " + dir->string() + ": " +
                                       files::errno_text(errno));
  return engine_work_dir_in(temp_root);
}

std::expected<void, std::string> write_engine_file(const fs::path& dir, std::string_view name,
                                                   std::string_view content) {
  UniqueFd folder = files::open_dir(dir);
  if (!folder) return std::unexpected(files::errno_text(errno));
  if (auto written = files::write_private_file(folder.get(), name, content, files::Sync::no); !written) {
    return std::unexpected(std::string(name) + ": " + written.error());
  }
  return {};
}

void delete_engine_file(const fs::path& dir, std::string_view name) {
  std::error_code ignored;
  fs::remove(dir / name, ignored);
}

}  // namespace tvx::service
