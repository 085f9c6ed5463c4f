#include "platform/folders.hpp"

#include <cstdlib>
#include <system_error>

namespace tvx::platform {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> absolute_value(const std::optional<std::string>& v) {
  if (!v || v->empty() || v->front() != '/') return std::nullopt;
  return std::filesystem::path(*v);
}

}  // namespace

FolderEnv folder_env() { return {env("XDG_CONFIG_HOME"), env("XDG_DATA_HOME"), env("HOME")}; }

std::filesystem::path roaming_app_data(const FolderEnv& e) {
  if (auto p = absolute_value(e.xdg_config_home)) return *p;
  if (auto home = absolute_value(e.home)) {
    auto config = *home / ".config";
    std::error_code ec;
    auto st = std::filesystem::status(config, ec);
    if (std::filesystem::exists(st) && !std::filesystem::is_directory(st)) return *home;
    return config;
  }
  return ".";
}

std::filesystem::path roaming_app_data() { return roaming_app_data(folder_env()); }

std::filesystem::path local_app_data(const FolderEnv& e) {
  if (auto p = absolute_value(e.xdg_data_home)) return *p;
  if (auto home = absolute_value(e.home)) return *home / ".local" / "share";
  return ".";
}

std::filesystem::path local_app_data() { return local_app_data(folder_env()); }

}  // namespace tvx::platform
