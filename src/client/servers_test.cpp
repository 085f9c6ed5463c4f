/*
 * Pins how the backend's rows become server records and how those records are sorted, stored,
 * looked up and read back. Rows written as JSON literals go through parse into server_from_item or
 * parse_server_list, and the results are compared field by field or by id. The store test goes
 * full circle: it saves a list in a temporary directory, checks the bytes and the file mode, and
 * reads the text back with parse_server_file. The last test holds the built-in list to the same
 * readers. No state is shared between the tests.
 */
#include "client/servers.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/testing.hpp"

namespace tvx::client {
namespace {

// value() throws on text that read_strict refuses, so a slip in a test's literal fails that test
// instead of passing as an empty document.
json::OrderedJson parse(std::string_view text) { return json::read_strict(text).value(); }

// Reduces a list to its ids in order, so one comparison checks both which servers are there and
// how they are sorted.
std::vector<std::string> ids(const std::vector<Server>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

// "New York S3" loses its number and "New York" is found as a place, giving country and city. A
// suffix that is no number stays: "Germany S" becomes the country as it stands, with no code. An
// unknown name such as "Atlantis" is kept with an empty code.
TEST(ServerFromItem, LabelsAndAddresses) {
  struct Case {
    const char* item;
    const char* name;
    const char* country;
    const char* code;
    std::optional<std::string> city;
  } cases[] = {
      {R"([1,"New York S3","192.0.2.1"])", "New York S3", "United States", "us", "New York"},
      {R"([1,"USA S1","192.0.2.1"])", "USA S1", "United States", "us", std::nullopt},
      {R"([1,"UK S2","192.0.2.1"])", "UK S2", "United Kingdom", "gb", std::nullopt},
      {R"([1,"Swiss S1","192.0.2.1"])", "Swiss S1", "Switzerland", "ch", std::nullopt},
      {R"([1,"Germany S","192.0.2.1"])", "Germany S", "Germany S", "", std::nullopt},
      {R"([1,"Germany S1a","192.0.2.1"])", "Germany S1a", "Germany S1a", "", std::nullopt},
      {R"([1,"Atlantis S4","192.0.2.1"])", "Atlantis S4", "Atlantis", "", std::nullopt},
      {R"([1,"Czech Republic  S12","192.0.2.1"])", "Czech Republic  S12", "Czech Republic", "cz", std::nullopt},
      {R"(["x","  Japan S1\u3000"," 192.0.2.1\t","extra"])", "Japan S1", "Japan", "jp", std::nullopt},
      {R"([1,"Korea","192.0.2.1"])", "Korea", "Korea", "kr", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = server_from_item(parse(c.item));
    ASSERT_TRUE(s) << c.item;
    EXPECT_EQ(s->name, c.name);
    EXPECT_EQ(s->country, c.country) << c.item;
    EXPECT_EQ(s->country_code, c.code) << c.item;
    EXPECT_EQ(s->city, c.city) << c.item;
    // The id is "p-" plus the trimmed address; the row's own id takes no part, so the row with id
    // "x" gives the same id as those with 1.
    EXPECT_EQ(s->id, "p-192.0.2.1");
    EXPECT_EQ(s->endpoint, "192.0.2.1");
    EXPECT_EQ(s->source, "premium");
    // A row carries no login, so the three secrets must be absent, not merely empty.
    EXPECT_FALSE(s->username || s->password || s->psk);
  }
  // Skipped are a row without an address, a label that is not text or is blank, an address that
  // starts with '-' or holds a space, and values that are no array.
  for (const char* skipped : {R"([1,"Germany S1"])", R"([1,5,"192.0.2.1"])", R"([1,"   ","192.0.2.1"])",
                              R"([1,"Germany S1","-192.0.2.1"])", R"([1,"Germany S1","a b"])", R"({"1":2})",
                              R"("Germany S1")", "null"}) {
    EXPECT_FALSE(server_from_item(parse(skipped))) << skipped;
  }
}

// Every leading S goes, so "SS7" gives 7, and only the last word counts, so "X S1 2" gives 2.
// 4294967295 is the largest 32-bit value; one more gives 0 instead of being clamped.
TEST(ServerNumber, Table) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"Germany S12", 12}, {"Germany SS7", 7}, {"Germany", 0},          {"S+5", 5},
      {"Germany S-1", 0},  {"X S4294967296", 0}, {"X S4294967295", 4294967295u}, {"Germany ", 0},
      {"X S", 0},          {"X S+", 0},           {"X 42", 42},          {"X S1 2", 2},
  };
  for (auto [label, n] : cases) EXPECT_EQ(server_number(label), n) << label;
}

TEST(ParseServerList, ShapesAndSort) {
  auto germans = parse_server_list(parse(
      R"({"premium":[[1,"Germany S2","1.2.3.4"],[2,"Germany S10","5.6.7.8"],[3,"Germany S1","9.9.9.9"]]})"));
  // The numbers compare as numbers, giving S1, S2, S10; as text, S10 would come before S2.
  EXPECT_EQ(ids(germans), (std::vector<std::string>{"p-9.9.9.9", "p-1.2.3.4", "p-5.6.7.8"}));
  EXPECT_EQ(germans[0].country_code, "de");

  const std::string items = R"([[1,"Italy S1","192.0.2.1"]])";
  // The first key present decides. A "premium" that is an object gives no servers, and the good
  // "servers" list beside it does not step in.
  const std::pair<std::string, std::size_t> shapes[] = {
      {R"({"premium":{},"servers":)" + items + "}", 0}, {R"({"servers":)" + items + "}", 1},
      {items, 1}, {"5", 0}, {R"("x")", 0}, {"null", 0}, {R"({"premium":[]})", 0},
      {R"({"other":)" + items + "}", 0},
  };
  for (const auto& [text, n] : shapes) EXPECT_EQ(parse_server_list(parse(text)).size(), n) << text;

  // United States: no city first, then the places byte-wise; equal keys keep their order.
  auto us = parse_server_list(parse(R"([
    [1,"Silicon Valley S1","192.0.2.1"],[2,"Seattle S1","192.0.2.2"],[3,"New York S1","192.0.2.3"],
    [4,"Missouri S1","192.0.2.4"],[5,"Illinois S1","192.0.2.5"],[6,"Florida S1","192.0.2.6"],
    [7,"Dallas S1","192.0.2.7"],[8,"California S1","192.0.2.8"],[9,"USA S2","192.0.2.9"],
    [10,"United States S2","192.0.2.10"],[11,"USA S1","192.0.2.11"],[12,"UK S1","192.0.2.12"],
    [13,"Austria S1","192.0.2.13"]])"));
  std::vector<std::string> names;
  for (const auto& s : us) names.push_back(s.name);
  // Countries sort by their full names, so the UK row stands as "United Kingdom" between Austria
  // and the United States. "USA S2" and "United States S2" share country, missing city and number
  // 2, so they tie and stay in the order of rows 9 and 10.
  EXPECT_EQ(names, (std::vector<std::string>{"Austria S1", "UK S1", "USA S1", "USA S2", "United States S2",
                                             "California S1", "Dallas S1", "Florida S1", "Illinois S1",
                                             "Missouri S1", "New York S1", "Seattle S1", "Silicon Valley S1"}));
}

TEST(ServerStore, ReplaceKeepsOtherSourcesAndWritesTheFile) {
  tvx::testing::TempDir dir;
  ServerStore store{dir / "servers_v3.json", {}};
  Server custom{"c-1", "Mine", "Home", "", std::nullopt, "vpn.example", "custom", "u", "p", "k"};
  // The source is compared letter by letter, so "Premium" with a capital counts as another source
  // and must survive the replacement.
  Server cased = custom;
  cased.id = "c-2";
  cased.source = "Premium";
  Server old = *server_from_item(parse(R"([1,"Spain S1","192.0.2.50"])"));
  store.servers = {old, custom, cased};
  auto fresh = parse_server_list(parse(R"([[1,"New York S1","192.0.2.1"]])"));
  replace_premium_servers(store, fresh);
  // Only the old premium server is dropped; the kept ones hold their order and the fresh one goes
  // to the end.
  EXPECT_EQ(ids(store.servers), (std::vector<std::string>{"c-1", "c-2", "p-192.0.2.1"}));
  const std::string text = tvx::testing::read_text(store.path);
  // A missing city is written as null, while missing secrets leave out their keys. The custom
  // server therefore ends with "psk" and the fresh one with "source".
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"c-1\",\n    \"name\": \"Mine\",\n    \"country\": \"Home\",\n"
                               "    \"countryCode\": \"\",\n    \"city\": null,\n    \"endpoint\": \"vpn.example\",\n"
                               "    \"source\": \"custom\",\n    \"username\": \"u\",\n    \"password\": \"p\",\n"
                               "    \"psk\": \"k\"\n  },\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\"city\": \"New York\",\n    \"endpoint\": \"192.0.2.1\",\n    \"source\": \"premium\"\n  }\n]"));
  // The file can hold passwords and keys, so only its owner may read or write it.
  EXPECT_EQ(tvx::testing::mode_of(store.path), 0600u);
  EXPECT_EQ(parse_server_file(text).value(), store.servers);

  EXPECT_EQ(servers_compact(fresh),
            R"([{"id":"p-192.0.2.1","name":"New York S1","country":"United States","countryCode":"us","city":"New York","endpoint":"192.0.2.1","source":"premium"}])");
  // With nothing kept and nothing fresh the file is still rewritten, so the earlier list does not
  // stay on disk.
  store.servers.clear();
  replace_premium_servers(store, {});
  EXPECT_EQ(tvx::testing::read_text(store.path), "[]");

  // A failed save still replaces the list in memory.
  ServerStore nowhere{dir / "missing" / "servers_v3.json", {}};
  replace_premium_servers(nowhere, fresh);
  EXPECT_EQ(nowhere.servers, fresh);
}

// The two servers share an id, which the list does not forbid; letter case and a trailing space
// both count as differences.
TEST(ServerStore, FindServerTakesTheFirstExactMatch) {
  Server a{"p-x", "A", "", "", {}, "x", "premium", {}, {}, {}};
  Server b = a;
  b.name = "B";
  EXPECT_EQ(find_server({a, b}, "p-x")->name, "A");
  EXPECT_FALSE(find_server({a, b}, "p-X"));
  EXPECT_FALSE(find_server({a, b}, "p-x "));
  EXPECT_FALSE(find_server({}, "p-x"));
}

TEST(ServerFile, ReaderRules) {
  const std::string ok = R"({"id":"p-1","name":"n","country":"c","endpoint":"192.0.2.1","source":"premium"})";
  auto one = parse_server_file("[" + ok + "]");
  ASSERT_TRUE(one) << one.error();
  // "countryCode" and "city" may be missing and then read as empty and none.
  EXPECT_EQ((*one)[0].country_code, "");
  EXPECT_EQ((*one)[0].city, std::nullopt);
  // The array form gives the values in field order, and the three secrets at its end may be left
  // out, so seven values are enough.
  EXPECT_TRUE(parse_server_file(R"([["p-1","n","c","de",null,"192.0.2.1","premium"]])"));
  EXPECT_TRUE(parse_server_file(R"([{"id":"p-1","name":"n","country":"c","endpoint":"h","source":"s","new":1}])"));
  // Unknown keys are skipped whatever they hold.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  for (const std::string& extra : {std::string(R"("new":1,"new":2)"), std::string(R"("new":{"k":1,"k":2})"),
                                   R"("new":)" + deep}) {
    auto read = parse_server_file(R"([{"id":"p-1","name":"n","country":"c","endpoint":"h","source":"s",)" + extra +
                                  "}]");
    ASSERT_TRUE(read) << extra << " -> " << read.error();
    EXPECT_EQ((*read)[0].id, "p-1");
  }
  EXPECT_TRUE(parse_server_file("[]"));
  // Each text breaks one rule. A null "countryCode" or "username" is refused although either key
  // may be missing. The endpoint "h\nremote evil" decodes to a real line break, which would start
  // a new line in the engine's configuration.
  for (const std::string& bad : std::vector<std::string>{
           std::string("\xEF\xBB\xBF[]"),
           std::string(R"({"servers":[]})"),
           R"([{"id":"p-1","name":"n","country":"c","endpoint":"192.0.2.1"}])",
           R"([{"id":"p-1","id":"p-2","name":"n","country":"c","endpoint":"h","source":"s"}])",
           R"([{"id":"p-1","name":"n","country":"c","countryCode":null,"endpoint":"h","source":"s"}])",
           R"([{"id":"p-1","name":"n","country":"c","endpoint":"h","source":"s","username":null}])",
           R"([{"id":"p-1","name":"n","country":"c","endpoint":"h\nremote evil","source":"s"}])",
           R"([{"id":"p-1","name":"n","country":"c","endpoint":"-h","source":"s"}])",
           "[" + ok + "] x",
           std::string("[\"\xff\"]"),
       }) {
    EXPECT_FALSE(parse_server_file(bad)) << bad;
  }
}

TEST(BuiltinServers, Invariants) {
  auto answer = json::read_strict(BUILTIN_SERVERS);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["action"], "getServers");
  EXPECT_EQ((*answer)["result"], "success");
  const auto& rows = (*answer)["servers"];
  ASSERT_EQ(rows.size(), 182u);
  // Label bases accepted without being a country name that country_code knows; the last loop
  // checks that servers built from them still get a two-letter code.
  const std::set<std::string> places = {"Swiss",    "Dallas",   "Florida",    "Seattle",       "Illinois",
                                        "Missouri", "New York", "California", "Silicon Valley"};
  std::set<std::uint64_t> row_ids;
  std::set<std::string> addresses;
  for (const auto& row : rows) {
    // ASSERT ends the test here, because the typed reads below rely on this shape.
    ASSERT_TRUE(row.is_array() && row.size() == 3 && row[0].is_number_integer());
    auto id = row[0].get<std::uint64_t>();
    // 182 rows share the range 1 to 241, so gaps between row ids are fine.
    EXPECT_TRUE(id >= 1 && id <= 241) << id;
    row_ids.insert(id);
    const auto label = row[1].get<std::string>();
    const auto address = row[2].get<std::string>();
    addresses.insert(address);
    auto space = label.rfind(' ');
    ASSERT_NE(space, std::string::npos);
    const auto base = label.substr(0, space);
    EXPECT_TRUE(!country_code(base).empty() || places.contains(base)) << label;
    // 0 is what server_number gives for a label without a number, so every built-in label must
    // carry one.
    EXPECT_GT(server_number(label), 0u) << label;
    EXPECT_TRUE(address.starts_with("192.0.2.") || address.starts_with("198.51.100.") ||
                address.starts_with("203.0.113."))
        << address;
  }
  // A set drops repeats, so a size equal to the row count means that no id and no address occurs
  // twice.
  EXPECT_EQ(row_ids.size(), 182u);
  EXPECT_EQ(addresses.size(), 182u);
  auto servers = parse_server_list(*answer);
  // As many servers as rows: none was skipped.
  EXPECT_EQ(servers.size(), 182u);
  for (const auto& s : servers) EXPECT_EQ(s.country_code.size(), 2u) << s.name;
}

}  // namespace
}  // namespace tvx::client
