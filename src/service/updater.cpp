/*
 * Carries an update from the signed manifest to a reopened application, in two halves that run in
 * different service processes. run_update holds a process-wide slot, fetches and verifies the
 * manifest, downloads the installer, writes the hand-over record and then starts the installer;
 * the first error ends the sequence. At a later service start read_relaunch takes the record away,
 * judges its age and version, and launches the application. The halves share nothing but the
 * update folder. The coroutines at the end only move run_update off the runtime and turn its
 * outcome into a reply.
 */
#include "service/updater.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "platform/session.hpp"
#include "service/engine_paths.hpp"
#include "service/log.hpp"

namespace tvx::service {
namespace {

namespace fs = std::filesystem;
using json::OrderedJson;

// Tested after each append, so read_relaunch holds at most 65536 + 4096 = 69632 bytes before it
// gives up.
constexpr std::size_t kMaxRelaunchBytes = 64 * 1024;
// Both a message and a marker: run_update compares against it to tell an unknown executable from a
// refused folder, so maker and test must use this one constant.
constexpr std::string_view kNoInstallDir = "no install dir";


// Only one update at a time: two would write the same installer file that is then run as root.
std::atomic<bool> g_update_running{false};

// exchange returns the old value: the first caller sees false and takes the slot, a second sees
// true and does not. The destructor clears the flag only for the holder; otherwise a refused
// caller would free the slot of the update still running.
struct UpdateSlot {
  bool taken = !g_update_running.exchange(true);
  ~UpdateSlot() {
    if (taken) g_update_running.store(false);
  }
};

std::uint64_t now(const std::function<std::uint64_t()>& clock) { return clock ? clock() : unix_now(); }

void log_line(const LogFn& log, std::string_view text) {
  if (log) log(text);
  else service_log(text);
}

// Creates the folder root-only (its parents as usual) and opens it without following a link;
// an existing one must be ours and is made root-only.
std::expected<UniqueFd, std::string> open_update_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // An existing name is accepted at this point; opening it and the checks on the descriptor decide
  // whether it can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(files::errno_text(errno));
  UniqueFd fd = files::open_dir(folder);
  if (!fd) return std::unexpected(files::errno_text(errno));
  struct stat st{};
  // Owner and mode come from the open descriptor, not from the path, so the folder that is checked
  // is the one download later creates its file in.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(files::errno_text(errno));
  if (st.st_uid != ::geteuid()) return std::unexpected("the update folder belongs to another user");
  // Any group or other bit triggers the change: 0755 & 077 is 055, so the mode becomes 0700, while
  // 0700 & 077 is 0 and nothing is done.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return std::unexpected(files::errno_text(errno));
  return fd;
}

// Two lower-case digits per byte, high half first: 0xAF gives "af". download relies on the lower
// case, since it lowers the manifest's digest before comparing.
std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// Streams the installer into a new file, root-only and created exclusively, with a running
// count and digest. The file is deleted when the body grows past the signed size or does not
// match; it stays after a read or write failure (the next update removes it).
std::expected<void, std::string> download(const http::Client& client, const std::string& url, int dir_fd,
                                          const std::string& name, const protocol::Manifest& m) {
  http::Request request;
  request.url = url;
  int status = 0;
  UniqueFd file;
  // The callbacks can only answer go on or stop, so they leave the reason in these variables,
  // which are sorted out once the stream has returned.
  std::optional<std::string> failure;
  bool too_large = false;
  std::uint64_t count = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return std::unexpected("sha256 unavailable");
  // Closes the file before unlinking its name; usable only after the head callback has created the
  // file.
  auto remove_file = [&] {
    file.reset();
    ::unlinkat(dir_fd, name.c_str(), 0);
  };

  auto out = client.stream(
      request,
      [&](const http::Head& head) {
        status = head.status;
        // Any status outside 200 to 299 stops here, before the disk is touched, so an error page
        // is never stored as an installer.
        if (status < 200 || status > 299) return false;
        ::unlinkat(dir_fd, name.c_str(), 0);  // a leftover of that name is replaced, never written through
        // O_EXCL makes the open fail if the name has reappeared since the unlink. The owner's
        // execute bit is needed because this file is later started as a program.
        file.reset(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (!file) failure = files::errno_text(errno);
        return !failure;
      },
      [&](std::string_view piece) {
        count += piece.size();
        // Counted before writing, so the file never exceeds the signed size: with a size of 10 and
        // pieces of 6 and 5 bytes, the second makes 11 and none of it is written.
        if (count > m.size) {
          too_large = true;
          return false;
        }
        EVP_DigestUpdate(sha.get(), piece.data(), piece.size());
        if (int err = files::write_all(file.get(), piece); err != 0) {
          failure = files::errno_text(err);
          return false;
        }
        return true;
      });
  if (!out) return std::unexpected(out.error().text());
  // The status is judged before the other results because a refused status means no file was
  // opened. The reasons kept by the callbacks then win over whatever the client noted about the
  // body.
  if (status < 200 || status > 299) return std::unexpected("download: HTTP " + http::status_text(status));
  if (failure) return std::unexpected(*failure);
  if (too_large) {
    remove_file();
    return std::unexpected("download larger than expected");
  }
  if (out->body_error) return std::unexpected(*out->body_error);
  if (::fsync(file.get()) != 0) return std::unexpected(files::errno_text(errno));
  // Closed by hand so that a late write error is seen. It also has to be closed before the start:
  // Linux refuses to execute a file that is still open for writing.
  if (::close(file.release()) != 0) return std::unexpected(files::errno_text(errno));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &digest_len);
  // A body that ended early shows up here as a count below m.size; one that ran over has already
  // been turned away.
  if (hex(digest, digest_len) != text::to_lower_ascii(m.sha256) || count != m.size) {
    remove_file();
    return std::unexpected("download does not match the signed manifest");
  }
  return {};
}

// Only the standard descriptors, a clean signal mask and outside the firewall's application
// groups: the installer, and whatever it starts, is no part of the service.
std::expected<void, std::string> spawn_installer(const fs::path& program, bool new_session) {
  return platform::spawn_detached({.program = program, .args = {"/S"}, .new_session = new_session});
}

}  // namespace

std::string encode_relaunch(const Relaunch& r) {
  OrderedJson v = OrderedJson::object();
  v["session"] = r.session;
  v["reconnect"] = r.reconnect;
  v["version"] = r.version;
  v["at"] = r.at;
  return json::write_compact(v);
}

std::expected<Relaunch, std::string> parse_relaunch(std::string_view text) {
  std::vector<std::string> repeats;
  auto value = json::read_strict(text, {.top_level_repeats = &repeats});
  if (!value) return std::unexpected(value.error());
  // Only a repeat of one of the four known members is an error; a repeated unknown name is as
  // harmless as a single one.
  for (std::string_view key : {"session", "reconnect", "version", "at"}) {
    if (std::find(repeats.begin(), repeats.end(), key) != repeats.end()) {
      return std::unexpected("relaunch: \"" + std::string(key) + "\" occurs twice");
    }
  }
  auto fields = json::record_fields(*value, {"session", "reconnect", "version", "at"});
  if (!fields) return std::unexpected("relaunch: " + fields.error());
  const auto& f = *fields;
  if (!f[0] || !f[1] || !f[2] || !f[3]) return std::unexpected("relaunch: a member is missing");
  auto session = json::as_u32(*f[0]);
  auto reconnect = json::as_bool(*f[1]);
  auto version = json::as_string(*f[2]);
  auto at = json::as_u64(*f[3]);
  if (!session || !reconnect || !version || !at) return std::unexpected("relaunch: a member has the wrong type");
  return Relaunch{*session, *reconnect, std::move(*version), *at};
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::expected<fs::path, std::string> checked_update_dir() {
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::unexpected(std::string(kNoInstallDir));
  // The refusal gets its own prefix, so it can never equal kNoInstallDir and run_update rejects it
  // before any request.
  if (auto trusted = check_root_chain(exe->parent_path()); !trusted)
    return std::unexpected("updates refused: " + trusted.error());
  return exe->parent_path() / "update";
}

std::optional<fs::path> update_dir() {
  // The reason is dropped: for read_relaunch a refused folder and an unknown one both mean there
  // is no record to look at.
  auto dir = checked_update_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

void remove_old_installers(const fs::path& folder) {
  UniqueFd dir = files::open_dir(folder);
  if (!dir) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename();
    if (name.extension() != ".exe") continue;
    std::error_code type_ec;
    // type_ec is kept apart from ec so that one entry of unknown type does not end the loop. The
    // test follows links, so a link leading to a folder is skipped like the folder itself.
    if (it->is_directory(type_ec)) continue;
    ::unlinkat(dir.get(), name.c_str(), 0);  // a link is removed itself, never its target
  }
}

std::expected<void, std::string> write_relaunch(const fs::path& folder, const Relaunch& r) {
  UniqueFd dir = files::open_dir(folder);
  if (!dir) return std::unexpected(files::errno_text(errno));
  return files::write_private_file(dir.get(), RELAUNCH_FILE, encode_relaunch(r), files::Sync::yes);
}

std::expected<void, std::string> start_installer(const fs::path& installer) {
  // As on the reference platform: detached first, and once more without the detaching flag.
  if (spawn_installer(installer, true)) return {};
  // If both tries fail, the caller gets the second error; the first is discarded.
  auto second = spawn_installer(installer, false);
  if (!second) return std::unexpected("start installer: " + second.error());
  return {};
}

std::expected<std::string, std::string> run_update(std::uint32_t session, bool reconnect, const UpdateOptions& o) {
  // Held until this function returns, through the start of the installer but not until the
  // installer ends.
  UpdateSlot slot;
  if (!slot.taken) return std::unexpected("another update is already running");
  // A folder others can write in is refused before anything is fetched.
  if (!o.folder && o.folder.error() != kNoInstallDir) return std::unexpected(o.folder.error());

  std::string base = o.base_address;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto client = http::Client::create({.timeout = o.timeout, .ca_file = o.ca_file});
  if (!client) return std::unexpected(client.error());

  auto manifest = protocol::fetch_manifest(**client, base);
  if (!manifest) return std::unexpected(manifest.error());
  const protocol::Manifest& m = *manifest;
  // The exact text matters: update_reply passes "no_update" on and folds every other error into
  // "update_failed".
  if (!protocol::is_newer_version(m.version)) return std::unexpected("no_update");
  // Must come before the version goes into a file name and before size and digest are used to
  // judge the download.
  if (auto ok = verify_manifest(m, o.public_key); !ok) return std::unexpected(ok.error());
  if (m.size < 1 || m.size > MAX_INSTALLER_SIZE) return std::unexpected("bad size");
  // Only the unknown install folder can still fail here. It is reported this late so that an
  // up-to-date program answers "no_update" even without a folder.
  if (!o.folder) return std::unexpected(o.folder.error());

  auto dir = open_update_folder(*o.folder);
  if (!dir) return std::unexpected(dir.error());
  // Also clears what an earlier download left behind after a read or write failure.
  remove_old_installers(*o.folder);
  const std::string name = "Tunvexor-update-" + m.version + ".exe";
  const fs::path installer = *o.folder / name;

  log_line(o.log, "update " + m.version + ": downloading");
  auto url = base + "/v1/update/" + std::string(protocol::PLATFORM_NAME) + "/download";
  if (auto ok = download(**client, url, dir->get(), name, m); !ok) return std::unexpected(ok.error());

  // The record has to be in place before the installer starts, because the next service start
  // looks for it. If the start fails the record stays, and a service start within the window logs
  // the update as unfinished.
  Relaunch record{session, reconnect, m.version, now(o.clock)};
  if (auto ok = write_relaunch(*o.folder, record); !ok) return std::unexpected(ok.error());
  if (auto ok = o.start(installer); !ok) return std::unexpected(ok.error());
  log_line(o.log, "update " + m.version + ": installer started");
  return m.version;
}

protocol::Reply update_reply(protocol::Reply status, const std::expected<std::string, std::string>& outcome,
                          const LogFn& log) {
  // Exactly one of message and error is set afterwards; the other is reset in case the incoming
  // status carried it.
  if (outcome) {
    status.ok = true;
    status.error.reset();
    status.message = *outcome;
    return status;
  }
  log_line(log, "update: " + outcome.error());
  status.ok = false;
  status.message.reset();
  status.error = outcome.error() == "no_update" ? "no_update" : "update_failed";
  return status;
}

async::Task<protocol::Reply> install_update(protocol::Reply status, std::uint32_t session, bool reconnect) {
  // A named value: g++ 12 destroys a temporary argument of a co_await expression twice.
  UpdateOptions options;
  co_return co_await install_update(std::move(status), session, reconnect, std::move(options));
}

async::Task<protocol::Reply> install_update(protocol::Reply status, std::uint32_t session, bool reconnect,
                                         UpdateOptions options) {
  // The download may take minutes: it runs on a thread of its own, not on a runtime worker.
  asio::thread_pool pool(1);
  // The lambda borrows its arguments by reference. They live in this coroutine's frame, which
  // stays suspended until run_update has returned; that is why the parameters are taken by value.
  auto outcome = co_await async::run_blocking(pool, [&] { return run_update(session, reconnect, options); });
  co_return update_reply(std::move(status), outcome, options.log);
}

void read_relaunch() { read_relaunch(RelaunchOptions{}); }

void read_relaunch(const RelaunchOptions& o) {
  if (!o.folder) return;
  const fs::path file = *o.folder / RELAUNCH_FILE;
  std::string content;
  {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // The ordinary start without a pending update ends here, as does a record that is a link.
    if (!fd) return;
    char buf[4096];
    bool failed = false;
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // A failed read returns before the unlink, so the record stays for the next start.
        failed = true;
        break;
      }
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
      if (content.size() > kMaxRelaunchBytes) break;  // no record is this long: it will not parse
    }
    if (failed) return;
  }
  ::unlink(file.c_str());

  // The unlink comes before any verdict, so an overlong, broken or stale record is not met again
  // at the next start.
  if (content.size() > kMaxRelaunchBytes) return;
  auto record = parse_relaunch(content);
  if (!record) return;
  const std::uint64_t t = now(o.clock);
  // The subtraction is unsigned and would wrap for a record from the future: written at t + 3600,
  // it gets age 0 instead of a huge number. An age of exactly 900 still passes, 901 does not.
  const std::uint64_t age = t > record->at ? t - record->at : 0;
  if (age > RELAUNCH_WINDOW) return;
  // The installer worked only if the program now running has the recorded version. This return,
  // like the earlier ones, leaves the installers in the folder.
  if (record->version != o.running_version) {
    log_line(o.log, "update to " + record->version + " did not finish (still " + o.running_version + ")");
    return;
  }
  if (!o.program) return;

  const std::string args = record->reconnect ? "--updated --reconnect" : "--updated";
  auto launch = [&](std::uint32_t session) {
    if (o.launch) return o.launch(*o.program, args, session);
    return platform::launch_in_session(*o.program, args, session);
  };
  std::uint32_t session = record->session;
  auto result = launch(session);
  if (!result) {
    auto console = o.console_session ? o.console_session() : platform::active_console_session();
    // A second try makes sense only in a known session other than the one that just failed.
    if (console && *console != platform::UNKNOWN_SESSION && *console != record->session) {
      // Kept in step with the launch so that the log line names the session that worked.
      session = *console;
      result = launch(session);
    }
  }
  if (result) {
    log_line(o.log, "updated to " + record->version + ": app reopened in session " + std::to_string(session));
  } else {
    log_line(o.log, "updated to " + record->version + ": could not reopen the app: " + result.error());
  }
  // Reached after a successful and a failed reopening alike, since the new version is running in
  // both cases.
  remove_old_installers(*o.folder);
}

}  // namespace tvx::service
