#pragma once
// The server list: the records, the backend's and the built-in list's reader, the sort, and the
// file servers_v3.json.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tvx::client {

struct Server {
  std::string id;
  std::string name;
  std::string country;
  std::string country_code;  // "countryCode": lower-case ISO 3166-1 alpha-2, or empty
  std::optional<std::string> city;
  std::string endpoint;
  std::string source;  // "premium" for every server built from the backend or the built-in list
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> psk;

  bool operator==(const Server&) const = default;
};

struct ServerStore {
  std::filesystem::path path;  // servers_v3.json
  std::vector<Server> servers;
};

// The built-in list in the backend's form: {"action":"getServers","result":"success","servers":
// [[id, "Label S1", "192.0.2.1"], ...]}.
extern const std::string_view BUILTIN_SERVERS;

std::string_view country_code(std::string_view country);

// The number at the end of a label: the last word, leading 'S' removed, read as "+"? digits.
// Anything else, or a value beyond 32 bits, gives 0.
std::uint32_t server_number(std::string_view label);

// One row [id, label, address, ...] as a server; nothing for a row that is skipped.
std::optional<Server> server_from_item(const json::OrderedJson& item);

// The backend's answer ("premium", else "servers", else the answer itself as an array) as servers,
// sorted by country, city (none first) and number, ties in the answer's order. Never fails.
std::vector<Server> parse_server_list(const json::OrderedJson& answer);

// Drops every server whose source is exactly "premium", appends `fresh` and saves the list to
// the store's file; a failed save is ignored.
void replace_premium_servers(ServerStore& store, std::vector<Server> fresh);

std::optional<Server> find_server(const std::vector<Server>& servers, std::string_view id);

// One server in field order; "city" always (null when none), the three secrets only when present.
json::OrderedJson server_json(const Server& s);
json::OrderedJson servers_json(const std::vector<Server>& servers);
// The front-end form: a compact array.
std::string servers_compact(const std::vector<Server>& servers);
// The file form: pretty with a two-space indent, "[]" when empty, no newline at the end.
std::string servers_file_text(const std::vector<Server>& servers);

// One server as the file holds it (an object or an array of the ten values). The endpoint must
// pass is_valid_server_address: it ends up in the engine's configuration.
std::expected<Server, std::string> read_server(const json::OrderedJson& v);
// The file's text: valid UTF-8, one JSON array, every element a valid server; no byte-order mark.
// A server's unknown keys are skipped whatever they hold; a known key given twice refuses the file.
std::expected<std::vector<Server>, std::string> parse_server_file(std::string_view text);

}  // namespace tvx::client
