/*
 * Reads and writes files through raw descriptors held by UniqueFd and turns errno values into
 * message text. An atomic save writes and flushes a temporary sibling, then renames it over the
 * target, while a private write works in place relative to an open folder. Setting a file aside
 * tries numbered names until one is free, using a rename, a hard link or a byte copy. The helpers
 * that copy, place and write hand back 0 or an errno, from which the public functions build their
 * messages.
 */
#include "base/files.hpp"

#include "base/unique_fd.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tvx::files {
namespace {

// Takes the errno as a value, so that the string work here cannot change it before it is used.
std::string failure(std::string_view what, const std::filesystem::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + errno_text(err);
}

// Copies the bytes of `from` into the new file `to` (0600, never replacing anything); gives 0 or
// the errno of the failure.
int copy_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!in) return errno;
  // O_EXCL either makes the file or fails with EEXIST, which travels up to set_aside and makes it
  // try the next name.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return errno;
  char buf[16384];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    // A write may take fewer bytes than asked, so `done` marks where to go on. An interrupted one
    // changes neither `done` nor `err` and is repeated.
    for (ssize_t done = 0; done < n && err == 0;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) done += w;
    }
    if (err != 0) break;
  }
  // Some write errors show up only at the flush, so the copy does not count before it.
  if (err == 0 && ::fsync(out.get()) != 0) err = errno;
  if (err != 0) ::unlink(to.c_str());  // ours alone: it was made above
  return err;
}

// Places `path` at `to` without replacing anything there: 0, or the errno (EEXIST: name taken).
int place_aside(const std::filesystem::path& path, const std::filesystem::path& to, Aside how) {
  if (how == Aside::move) {
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two say that the flag or the call is not supported; any other error, EEXIST included,
    // is the answer.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace rename: link, then drop the old name.
    if (::link(path.c_str(), to.c_str()) != 0) return errno;
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
  }
  if (::link(path.c_str(), to.c_str()) == 0) return 0;
  // A byte copy would not help here: the name is taken, or a path does not exist.
  if (errno == EEXIST || errno == ENOENT) return errno;
  return copy_new_file(path, to);  // no hard links here, or not for this file
}

// Writes `bytes` into `f`, flushes it when asked and closes it: 0, or the errno of the failure.
int write_and_close(UniqueFd f, std::string_view bytes, Sync sync) {
  if (int err = write_all(f.get(), bytes); err != 0) return err;
  if (sync == Sync::no) return 0;
  if (::fsync(f.get()) != 0) return errno;
  // release() gives up ownership first, so that the holder does not close the descriptor a second
  // time.
  return ::close(f.release()) == 0 ? 0 : errno;
}

}  // namespace

std::string errno_text(int err) { return std::system_category().message(err); }

std::string errno_text(std::string_view what, int err) { return std::string(what) + ": " + errno_text(err); }

std::string errno_text_numbered(std::string_view what, int err) {
  return errno_text(what, err) + " (errno " + std::to_string(err) + ")";
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the check on the open
  // descriptor below then refuses it. Checking the descriptor, not the path, judges the very file
  // that is read.
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!f) return std::unexpected(failure("Cannot open", path, errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::unexpected(failure("Cannot read", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("Cannot read " + path.string() + ": not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected("Cannot read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("Cannot read", path, errno));
    }
    if (n == 0) break;
    // The size from fstat is only a first test: a file can grow while it is read, and those in
    // /proc often report 0.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected("Cannot read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  // Only the last component is searched, so the dot in "/d.x/name" does not count and the result
  // is "/d.x/name.tmp".
  std::string name = target.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    name += ".tmp";
  } else {
    name.replace(dot + 1, std::string::npos, "tmp");
  }
  return target.parent_path() / name;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                   mode_t mode) {
  const auto tmp = temporary_path(target);
  // A fresh file every time: an old temporary file (or a link planted in its place) never lends
  // its permissions or its destination to the new contents.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(failure("Cannot write", tmp, errno));
  {
    // O_EXCL fails if something took the name since the unlink. The umask can still narrow `mode`.
    UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!f) return std::unexpected(failure("Cannot write", tmp, errno));
    // The rename must never publish a file whose contents are still only in memory.
    if (int err = write_and_close(std::move(f), bytes, Sync::yes); err != 0) {
      return std::unexpected(failure("Cannot write", tmp, err));
    }
  }
  // The rename swaps the name in one step: whoever opens the target gets the whole old file or the
  // whole new one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(failure("Cannot save", target, errno));
  return {};
}

UniqueFd open_dir(const std::filesystem::path& dir) {
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::expected<void, std::string> write_private_file(int dir, std::string_view name, std::string_view bytes,
                                                    Sync sync) {
  // The view need not end in a NUL, hence the string. The mode given here applies only to a file
  // this call creates, hence the fchmod below.
  UniqueFd f(::openat(dir, std::string(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return std::unexpected(errno_text(errno));
  ::fchmod(f.get(), 0600);  // a file left from before keeps no wider mode
  if (int err = write_and_close(std::move(f), bytes, sync); err != 0) return std::unexpected(errno_text(err));
  return {};
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Drops what was taken, so a short write goes on at the next byte. Empty input gives 0 without
    // any write.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::expected<std::filesystem::path, std::string> follow_links(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  // Up to 41 looks, so 40 links can be followed; a loop uses them up and ends in ELOOP.
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return at;
      return std::unexpected(failure("Cannot open", at, errno));
    }
    if (!S_ISLNK(st.st_mode)) return at;
    std::error_code ec;
    auto target = std::filesystem::read_symlink(at, ec);
    if (ec) return std::unexpected("Cannot open " + at.string() + ": " + ec.message());
    // If "/d/start" holds "a/one", the next look is at "/d/a/one"; an absolute target replaces the
    // path altogether.
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  return std::unexpected(failure("Cannot open", path, ELOOP));
}

std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path, std::string_view suffix,
                                                            Aside how) {
  constexpr int kMaxNames = 1000;
  for (int n = 1; n <= kMaxNames; ++n) {
    std::filesystem::path to = path;
    to += std::string(suffix) + (n == 1 ? "" : "-" + std::to_string(n));
    // Placing the file is itself the test for a free name, which leaves no gap between a check and
    // its use.
    int err = place_aside(path, to, how);
    if (err == 0) return to;
    if (err != EEXIST) return std::unexpected(failure("Cannot keep a copy of", path, err));
  }
  return std::unexpected("Cannot keep a copy of " + path.string() + ": " + std::to_string(kMaxNames) +
                         " copies are there already");
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  // `ec` is not read: if a parent could not be made, the mkdir below fails and reports it.
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(failure("Cannot create", dir, errno));
  }
  return {};
}

}  // namespace tvx::files
