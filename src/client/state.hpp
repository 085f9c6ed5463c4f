#pragma once
// The application's one shared state and its start-up loading.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/guarded.hpp"
#include "client/servers.hpp"
#include "client/settings.hpp"
#include "client/status.hpp"

namespace tvx::http {
class Client;
}
namespace tvx::async {
class AsyncMutex;
}

namespace tvx::client {

struct PollFlights;  // polls.hpp
std::shared_ptr<PollFlights> make_poll_flights();

struct AppState {
  AppState(ServerStore servers_, AppConfig config_, SettingsFiles settings_files_, std::shared_ptr<http::Client> http_)
      : servers(std::move(servers_)),
        config(std::move(config_)),
        http(std::move(http_)),
        settings_files(std::move(settings_files_)) {}

  Guarded<ServerStore> servers;
  Guarded<AppConfig> config;
  // Every change raises the revision, so the status core can tell that another writer acted
  // while it asked the service.
  Revised<VpnStatus> status;
  // The connect attempt under way holds its own reference.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<http::Client> http;
  Guarded<ScenarioState> scenario;
  // When the status core last started a background account sync (unix seconds; 0: never).
  std::atomic<std::uint64_t> last_background_sync{0};
  // Orders the protection changes: each saves and sends its kill switch while holding it. Made
  // on first use with the runtime's executor.
  Guarded<std::shared_ptr<async::AsyncMutex>> protection_lock;
  // The page's polls under way, which the next poll of the same kind joins.
  const std::shared_ptr<PollFlights> polls = make_poll_flights();
  // Where save_config writes, fixed at start-up.
  const SettingsFiles settings_files;
};

struct StartupFiles {
  std::filesystem::path data_folder;  // holds servers_v3.json, config.json, ovpn_cache.json
  std::filesystem::path protect_key;
};

// data_dir() with the user's protection key.
StartupFiles default_startup_files();

// Builds the state from the data folder: the kept premium servers, else the built-in list
// (written to servers_v3.json); ovpn_cache.json deleted; the settings as read. Never fails.
// `http` is the application's client, built by the caller.
std::shared_ptr<AppState> load_app_state(std::shared_ptr<http::Client> http, const StartupFiles& files);

}  // namespace tvx::client
