#pragma once
// For tests: the service's engine paths over the firewall model with a scripted engine in a
// folder of the test's own (the script need not exist yet); the logs are left to the caller.
#include <filesystem>
#include <optional>
#include <vector>

#include "service/context.hpp"

namespace tvx::service {

inline EngineSetup scripted_engine_setup(platform::FilterEngine& model, const std::filesystem::path& script,
                                         const std::filesystem::path& work) {
  EngineSetup s;
  s.find_engine = [script] { return std::filesystem::exists(script) ? std::optional(script) : std::nullopt; };
  s.work_dir = [work] { return std::expected<std::filesystem::path, std::string>(work); };
  s.make_work_dir = s.work_dir;
  s.filter_platform = &model;
  s.firewall_apps = [] { return std::vector<std::filesystem::path>{}; };
  s.engine_group = [](const std::filesystem::path&, const std::filesystem::path&) {
    return std::optional<platform::AppGroup>();
  };
  s.end_left_engines = [] {};
  s.release_engine_group = [] {};
  s.stop_wait = std::chrono::milliseconds(300);
  s.dns_listen = {"127.0.0.1", 0};
  s.engine_log = [](std::string_view) {};
  s.clear_engine_log = [] {};
  return s;
}

}  // namespace tvx::service
