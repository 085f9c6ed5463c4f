#pragma once
// Whole-file reads, and the two ways the program writes its files: the atomic replace of every
// saved file and the in-place write of a private file into a folder reached without links.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/unique_fd.hpp"

namespace tvx::files {

// Reads a whole regular file without following a symbolic link at its last component. Fails for
// a missing or unreadable file, any other kind of file, or one larger than `max_bytes`.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes = 16u << 20);

// The sibling a save writes first: the file name's extension replaced by "tmp" (a leading dot
// does not start an extension; a name without one gets ".tmp"). config.json -> config.tmp.
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Writes `bytes` to the temporary sibling (created anew with `mode`, never through a link),
// flushes it to disk and renames it over `target`. Errors: "Cannot write {tmp}: {reason}" and
// "Cannot save {target}: {reason}". Nothing is removed on failure: after a failed rename the
// complete temporary file stays beside the untouched target.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                   mode_t mode = 0600);

// Opens a folder for the *at calls without following a symbolic link at its last component; an
// empty holder, with errno set, when that fails.
UniqueFd open_dir(const std::filesystem::path& dir);

// Whether a write is flushed to disk (and its close checked) before it counts as done.
enum class Sync { no, yes };

// Writes `bytes` as the file `name` of the open folder `dir`, in place: created with mode 0600,
// or emptied and narrowed to that mode; never through a symbolic link, so a privileged writer is
// not led elsewhere. Error: the system's text alone.
std::expected<void, std::string> write_private_file(int dir, std::string_view name, std::string_view bytes, Sync sync);

// Writes all of `bytes` to `fd`, going on after interruptions: 0, or the errno of the failure.
int write_all(int fd, std::string_view bytes);

// The file `path` stands for once symbolic links in its last component are followed (a relative
// target is taken from the link's folder), at most 40 of them; `path` itself when it is no link.
// The final target need not exist yet.
std::expected<std::filesystem::path, std::string> follow_links(const std::filesystem::path& path);

// Keeps what is at `path` under the first free name of "{path}{suffix}", "{path}{suffix}-2", ...,
// never replacing anything there, and gives that name. `move` renames it away; `copy` leaves it
// in place (a hard link, else a copy of the bytes).
enum class Aside { move, copy };
std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path, std::string_view suffix,
                                                            Aside how);

// Creates `dir` with `mode` (parents with the default mode) when it is missing. An existing
// folder is left as it is.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir, mode_t mode = 0700);

// The system's text for an errno value, alone or as "{what}: {text}".
std::string errno_text(int err);
std::string errno_text(std::string_view what, int err);
// "{what}: {text} (errno {err})", where the number is wanted beside the text.
std::string errno_text_numbered(std::string_view what, int err);

}  // namespace tvx::files
