#pragma once
// User-scope data protection: what only the same user can turn back into the plain bytes.
// Linux stand-in: AES-256-GCM under a random per-user key kept in a 0600 file in a 0700 folder.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tvx::platform {

// $XDG_DATA_HOME/tunvexor/protect.key (else ~/.local/share/tunvexor/protect.key).
std::filesystem::path default_protect_key_path();

// Encrypts `plain`; makes the key file when there is none yet. A key file that cannot serve
// (wrong size, unreadable, a link) is renamed to "{key_file}.damaged" (then "-2", ...) and a new
// key made in its place. The result is binary.
std::expected<std::string, std::string> protect_data(std::string_view plain, const std::filesystem::path& key_file);

// Decrypts what `protect_data` made with the same key; fails for anything else (another key,
// altered bytes, no key file). Never creates a key.
std::expected<std::string, std::string> unprotect_data(std::string_view blob, const std::filesystem::path& key_file);

}  // namespace tvx::platform
