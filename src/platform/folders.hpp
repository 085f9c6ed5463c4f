#pragma once
// The user's known folders. Linux stand-ins: the roaming application-data folder is the XDG
// configuration folder, the local one the XDG data folder.
#include <filesystem>
#include <optional>
#include <string>

namespace tvx::platform {

struct FolderEnv {
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
};

// The process environment's values ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME").
FolderEnv folder_env();

// $XDG_CONFIG_HOME, else ~/.config, else the home folder itself (the profile folder, when
// ~/.config exists but is no folder), else ".". Relative XDG values are ignored, as the XDG
// rules say.
std::filesystem::path roaming_app_data(const FolderEnv& env);
std::filesystem::path roaming_app_data();

// $XDG_DATA_HOME, else ~/.local/share, else ".".
std::filesystem::path local_app_data(const FolderEnv& env);
std::filesystem::path local_app_data();

}  // namespace tvx::platform
