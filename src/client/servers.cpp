/*
 * Turns the service's server list and the saved server file into Server records and writes them
 * back as JSON. Items from the service are read leniently: bad ones are skipped, the country and
 * city are worked out from the label, and the result is sorted. The saved file is read strictly,
 * and one bad record refuses it all. replace_premium_servers joins the two sides by swapping the
 * premium entries of the store and saving the whole list, whose keys are the ones read_server
 * accepts.
 */
#include "client/servers.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/files.hpp"
#include "base/text.hpp"
#include "client/ras.hpp"

namespace tvx::client {
namespace {

using json::OrderedJson;

// Names are matched exactly, case included, so a country known by two names needs a row for each,
// as with "Czechia" and "Czech Republic". The size must follow the rows: with too small a number
// the code does not compile, with too large a one empty pairs are left at the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 47> kCountries{{
    {"Australia", "au"}, {"Austria", "at"}, {"Belgium", "be"}, {"Brazil", "br"},
    {"Bulgaria", "bg"}, {"Canada", "ca"}, {"Czech Republic", "cz"}, {"Czechia", "cz"},
    {"Denmark", "dk"}, {"Estonia", "ee"}, {"Finland", "fi"}, {"France", "fr"},
    {"Germany", "de"}, {"Greece", "gr"}, {"Hong Kong", "hk"}, {"Hungary", "hu"},
    {"India", "in"}, {"Ireland", "ie"}, {"Israel", "il"}, {"Italy", "it"},
    {"Japan", "jp"}, {"Kazakhstan", "kz"}, {"Korea", "kr"}, {"Latvia", "lv"},
    {"Lithuania", "lt"}, {"Luxembourg", "lu"}, {"Moldova", "md"}, {"Netherlands", "nl"},
    {"Norway", "no"}, {"Philippines", "ph"}, {"Poland", "pl"}, {"Portugal", "pt"},
    {"Romania", "ro"}, {"Russia", "ru"}, {"Serbia", "rs"}, {"Singapore", "sg"},
    {"Slovakia", "sk"}, {"South Africa", "za"}, {"South Korea", "kr"}, {"Spain", "es"},
    {"Sweden", "se"}, {"Switzerland", "ch"}, {"Turkey", "tr"}, {"Ukraine", "ua"},
    {"United Arab Emirates", "ae"}, {"United Kingdom", "gb"}, {"United States", "us"},
}};

// What a label's base name stands for when it is not simply the country's name. With is_city set,
// the base itself becomes the server's city.
struct Place {
  std::string_view base;
  std::string_view country;
  std::string_view code;
  bool is_city;
};

constexpr std::array<Place, 12> kSpecialNames{{
    {"UK", "United Kingdom", "gb", false},
    {"USA", "United States", "us", false},
    {"United States", "United States", "us", false},
    {"Swiss", "Switzerland", "ch", false},
    {"Dallas", "United States", "us", true},
    {"Florida", "United States", "us", true},
    {"Seattle", "United States", "us", true},
    {"Illinois", "United States", "us", true},
    {"Missouri", "United States", "us", true},
    {"New York", "United States", "us", true},
    {"California", "United States", "us", true},
    {"Silicon Valley", "United States", "us", true},
}};

bool all_digits(std::string_view s) {
  // Empty text is not a number, so a lone "S" is not taken for a server suffix.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The label without a trailing " S<digits>".
std::string_view base_name(std::string_view label) {
  // "Germany S12" gives "Germany". "Germany 12" and "S12" come back whole, the first for want of
  // the S, the second for want of a space.
  auto space = label.rfind(' ');
  if (space == std::string_view::npos) return label;
  std::string_view suffix = label.substr(space + 1);
  if (suffix.size() >= 2 && suffix.front() == 'S' && all_digits(suffix.substr(1))) {
    return text::trim(label.substr(0, space));
  }
  return label;
}

bool server_order(const Server& a, const Server& b) {
  if (a.country != b.country) return a.country < b.country;
  // The cities differ here, so at most one is unset, and the server without a city comes first.
  // Within one place the numbers decide, so S2 comes before S10, which comparing names as text
  // would reverse.
  if (a.city != b.city) return !a.city || (b.city && *a.city < *b.city);
  return server_number(a.name) < server_number(b.name);
}

}  // namespace

std::string_view country_code(std::string_view country) {
  for (const auto& [name, code] : kCountries) {
    if (name == country) return code;
  }
  return {};
}

// Reads the last word, dropping every leading 'S' and then one '+': "Germany S12" gives 12. A
// label without a number gives 0 and so sorts ahead of the numbered ones of its place.
std::uint32_t server_number(std::string_view label) {
  auto space = label.rfind(' ');
  std::string_view word = space == std::string_view::npos ? label : label.substr(space + 1);
  while (word.starts_with('S')) word.remove_prefix(1);
  if (word.starts_with('+')) word.remove_prefix(1);
  if (!all_digits(word)) return 0;
  std::uint64_t n = 0;
  for (char c : word) {
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n is at most 0xffffffff before the next multiplication and the
    // 64-bit value cannot overflow. 4294967295 is kept, 4294967296 gives 0.
    if (n > 0xffffffffu) return 0;
  }
  return static_cast<std::uint32_t>(n);
}

std::optional<Server> server_from_item(const OrderedJson& item) {
  // The label is at index 1 and the address at index 2. Index 0 and anything after index 2 are
  // ignored.
  if (!item.is_array() || item.size() < 3 || !item[1].is_string() || !item[2].is_string()) return std::nullopt;
  const std::string& raw_label = item[1].get_ref<const std::string&>();
  const std::string& raw_address = item[2].get_ref<const std::string&>();
  std::string_view label = text::trim(raw_label);
  std::string_view address = text::trim(raw_address);
  if (label.empty() || !is_valid_server_address(address)) return std::nullopt;

  std::string_view base = base_name(label);
  Server s;
  // The id comes from the address alone, so a server keeps its id when its label changes, and two
  // items with one address share an id.
  s.id = "p-" + std::string(address);
  s.name = std::string(label);
  auto special = std::find_if(kSpecialNames.begin(), kSpecialNames.end(), [&](const Place& p) { return p.base == base; });
  if (special != kSpecialNames.end()) {
    s.country = std::string(special->country);
    s.country_code = std::string(special->code);
    if (special->is_city) s.city = std::string(base);
  } else {
    s.country = std::string(base);
    // A base name missing from the table is still kept as the country, with an empty code.
    s.country_code = std::string(country_code(base));
  }
  s.endpoint = std::string(address);
  s.source = "premium";
  return s;
}

std::vector<Server> parse_server_list(const OrderedJson& answer) {
  // "premium" is preferred, then "servers", then an answer that is itself an array. A "premium"
  // that is present but not an array does not lead on to "servers".
  const OrderedJson* items = json::member(answer, "premium");
  if (!items) items = json::member(answer, "servers");
  if (!items || !items->is_array()) items = answer.is_array() ? &answer : nullptr;
  std::vector<Server> out;
  if (!items) return out;
  for (const auto& item : *items) {
    if (auto s = server_from_item(item)) out.push_back(std::move(*s));
  }
  // The stable sort keeps the service's order for servers that compare equal, such as two without
  // a number in the same place.
  std::stable_sort(out.begin(), out.end(), server_order);
  return out;
}

// Servers from other sources keep their order and stay ahead of the fresh ones. An empty fresh
// list removes every premium server. The result of the file write is dropped, so the list in
// memory changes even when saving fails.
void replace_premium_servers(ServerStore& store, std::vector<Server> fresh) {
  std::erase_if(store.servers, [](const Server& s) { return s.source == "premium"; });
  store.servers.insert(store.servers.end(), std::make_move_iterator(fresh.begin()),
                       std::make_move_iterator(fresh.end()));
  (void)files::write_file_atomic(store.path, servers_file_text(store.servers));
}

// Returns a copy, which stays valid after the list changes. With repeated ids the first one wins.
std::optional<Server> find_server(const std::vector<Server>& servers, std::string_view id) {
  auto it = std::find_if(servers.begin(), servers.end(), [&](const Server& s) { return s.id == id; });
  if (it == servers.end()) return std::nullopt;
  return *it;
}

OrderedJson server_json(const Server& s) {
  OrderedJson o = OrderedJson::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["country"] = s.country;
  o["countryCode"] = s.country_code;
  // An unset city is written as null, while an unset username, password or psk is left out.
  // read_server accepts a missing key for all four but null only for the city.
  o["city"] = s.city ? OrderedJson(*s.city) : OrderedJson(nullptr);
  o["endpoint"] = s.endpoint;
  o["source"] = s.source;
  if (s.username) o["username"] = *s.username;
  if (s.password) o["password"] = *s.password;
  if (s.psk) o["psk"] = *s.psk;
  return o;
}

OrderedJson servers_json(const std::vector<Server>& servers) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : servers) a.push_back(server_json(s));
  return a;
}

std::string servers_compact(const std::vector<Server>& servers) { return json::write_compact(servers_json(servers)); }

std::string servers_file_text(const std::vector<Server>& servers) { return json::write_pretty(servers_json(servers)); }

namespace {

// The keys of a server in field order; the file is an array of servers.
const json::Shape kServer{{{"id", nullptr},
                           {"name", nullptr},
                           {"country", nullptr},
                           {"countryCode", nullptr},
                           {"city", nullptr},
                           {"endpoint", nullptr},
                           {"source", nullptr},
                           {"username", nullptr},
                           {"password", nullptr},
                           {"psk", nullptr}}};
// The file itself has no keys of its own; each element follows kServer.
const json::Shape kServerFile{{}, &kServer};

}  // namespace

std::expected<Server, std::string> read_server(const OrderedJson& v) {
  const auto& keys = kServer.keys;
  auto fields = json::record_fields(v, kServer);
  if (!fields) return std::unexpected("server: " + fields.error());
  const auto& f = *fields;
  // The indexes follow the order of kServer.keys, which the literal 4, the required list and the
  // final initializer all depend on. A key added or moved there has to be changed in each of them.
  std::array<std::optional<std::string>, 10> values;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!f[i] || (i == 4 && f[i]->is_null())) continue;  // only "city" may be null
    auto s = json::as_string(*f[i]);
    if (!s) return std::unexpected("server: " + json::wrong_kind(keys[i].first, "a string", *f[i]));
    values[i] = std::move(*s);
  }
  // The id, name, country, endpoint and source are required. A missing countryCode becomes empty
  // text below, and the other fields stay unset.
  for (std::size_t i : {0, 1, 2, 5, 6}) {
    if (!values[i]) return std::unexpected("server: missing \"" + std::string(keys[i].first) + "\"");
  }
  if (!is_valid_server_address(*values[5])) return std::unexpected("server: \"endpoint\" is not a server address");
  // The values are given by position, so they must stay in the order of the fields in Server.
  return Server{std::move(*values[0]), std::move(*values[1]), std::move(*values[2]), values[3].value_or(""),
                std::move(values[4]),  std::move(*values[5]), std::move(*values[6]), std::move(values[7]),
                std::move(values[8]),  std::move(values[9])};
}

// The first bad record ends the reading with its error, and no partial list is returned. An empty
// array is valid and gives an empty list.
std::expected<std::vector<Server>, std::string> parse_server_file(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::unexpected("not UTF-8");
  auto value = json::read_strict(text, {.shape = &kServerFile});
  if (!value) return std::unexpected(value.error());
  if (!value->is_array()) return std::unexpected("expected an array, found " + std::string(json::kind_name(*value)));
  std::vector<Server> out;
  for (const auto& item : *value) {
    auto s = read_server(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace tvx::client
