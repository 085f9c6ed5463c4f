#pragma once
// The settings record and its file config.json in the application's data folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/device_info.hpp"

namespace tvx::client {

// The VPN login as the settings keep it. In memory both secrets are plain text; in the file they
// are stored protected for the current user.
struct VpnLogin {
  std::string username;
  std::string password;
  std::optional<std::string> l2tp_psk;
  std::optional<std::uint64_t> expires_at;

  bool operator==(const VpnLogin&) const = default;
};

// Fields in the order of the file's keys.
struct AppConfig {
  std::optional<std::string> device_id;
  bool device_limit = false;
  std::optional<std::uint32_t> max_devices;
  std::vector<DeviceInfo> devices;
  bool assistant = false;
  std::optional<bool> kill_switch;  // never chosen counts as on
  bool block_ads = false;
  std::optional<std::string> account_number;
  std::optional<std::uint64_t> premium_until;
  std::optional<VpnLogin> vpn;
  std::optional<std::string> last_server_id;
  std::optional<std::string> language;
  std::optional<std::string> api_base;
  std::optional<std::string> site_base;

  bool operator==(const AppConfig&) const = default;
};

// Where the settings live: the file and the key that protects the login's secrets.
struct SettingsFiles {
  std::filesystem::path config;
  std::filesystem::path protect_key;
};

// `root`/tunvexor, created (0700) when missing; a failure to create it is left to the file
// operations that follow. Without an argument `root` is the roaming application-data folder.
std::filesystem::path data_dir(const std::filesystem::path& root);
std::filesystem::path data_dir();

std::filesystem::path config_path(const std::filesystem::path& data_folder);
std::filesystem::path config_path();  // config_path(data_dir())

// config_path(data_folder) with the user's protection key.
SettingsFiles settings_files(const std::filesystem::path& data_folder);

// The strict reader of the file's text: leading U+FEFF characters dropped, then exactly one
// object; unknown keys skipped whatever they hold (here and in "vpn" and each device); a known
// key given twice, a wrong type, a missing required nested key or anything after the value
// refuse the whole text. Protected values stay as stored.
std::expected<AppConfig, std::string> parse_config_text(std::string_view text);

// The file's settings (through a symbolic link too) with the secrets opened; any failure gives
// the defaults.
AppConfig read_config(const SettingsFiles& files);
AppConfig read_config();

// The text form as saved, with the secrets already in their stored (protected) form.
std::string config_text(const AppConfig& stored);

// Protects the secrets and writes the file through write_file_atomic; when config.json is a
// symbolic link, the file it points to is replaced (atomically, in its own folder). A file already
// there that is not valid settings is first kept as "config.json.invalid" (then "-2", "-3", ...,
// never over an earlier copy), so a save never wipes out what the user could still recover from
// it; when that copy cannot be made, nothing is saved.
std::expected<void, std::string> save_config(const AppConfig& config, const SettingsFiles& files);
std::expected<void, std::string> save_config(const AppConfig& config);

}  // namespace tvx::client
