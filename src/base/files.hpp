#pragma once
// Whole-file reads and the atomic replace that every saved file of the program goes through.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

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

}  // namespace tvx::files
