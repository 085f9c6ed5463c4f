/*
 * Builds the application's shared state at start-up. The kept server list is read first, then the
 * old cache is deleted, and the list is cut to its premium entries and refilled from the built-in
 * text if that leaves none. The settings come last, and everything is then moved into one
 * AppState.
 */
#include "client/state.hpp"

#include <system_error>

#include "base/files.hpp"
#include "platform/protect.hpp"

namespace tvx::client {
namespace {

constexpr std::size_t kMaxServerFileBytes = 16u << 20;

std::vector<Server> read_kept_servers(const std::filesystem::path& path) {
  auto text = files::read_file(path, kMaxServerFileBytes);
  if (!text) return {};
  auto servers = parse_server_file(*text);
  if (!servers) return {};
  return std::move(*servers);
}

std::vector<Server> builtin_servers() {
  std::string_view text = BUILTIN_SERVERS;
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto value = json::read_strict(text);
  // Text that does not parse becomes JSON null, so parse_server_list still decides the result.
  return parse_server_list(value ? *value : json::OrderedJson(nullptr));
}

}  // namespace

StartupFiles default_startup_files() { return {data_dir(), platform::default_protect_key_path()}; }

std::shared_ptr<AppState> load_app_state(std::shared_ptr<http::Client> http, const StartupFiles& files) {
  ServerStore store{files.data_folder / "servers_v3.json", read_kept_servers(files.data_folder / "servers_v3.json")};
  std::error_code ec;
  // The error_code overload keeps a missing file from throwing.
  std::filesystem::remove(files.data_folder / "ovpn_cache.json", ec);
  // Filters the list in memory: a file with one premium and one custom entry stays as it was on
  // disk.
  std::erase_if(store.servers, [](const Server& s) { return s.source != "premium"; });
  if (store.servers.empty()) replace_premium_servers(store, builtin_servers());

  SettingsFiles settings{config_path(files.data_folder), files.protect_key};
  AppConfig config = read_config(settings);
  return std::make_shared<AppState>(std::move(store), std::move(config), std::move(settings), std::move(http));
}

}  // namespace tvx::client
