/*
 * Exercises the strict reader, the writers and the typed accessors through their public functions.
 * Most tests walk a table: a row's text goes through `read_strict`, and the outcome is compared as
 * a compact text, an error fragment or typed values. Because many results are compared after
 * `write_compact`, a change in the writer's format also fails reader tests. Later tests hand the
 * reader's values to the accessors, and the last one writes values assembled in code. No state is
 * shared between the tests, so they can run in any order.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tvx::json {
namespace {

TEST(ReadStrict, AcceptsOneValueWithWhiteSpaceAround) {
  auto v = read_strict(" \n{\"b\":1,\"a\":[true,null,\"x\"]}\t");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(write_compact(*v), R"({"b":1,"a":[true,null,"x"]})");  // order of appearance kept
}

TEST(ReadStrict, Refusals) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  // In the second row only the innermost object repeats `a`; the `a` one level up belongs to
  // another object and does not count. The bytes C3 28 are a lead byte followed by something below
  // 80, so they form no character.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate key \"a\""},
      {R"({"x":{"a":1,"b":{"a":1,"a":1}}})", "duplicate key"},
      {"{} {}", "syntax error"},
      {"", "syntax error"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"\"\xC3\x28\"", "UTF-8"},
      {"[1,]", "syntax error"},
      {"{'a':1}", "syntax error"},
      {"/* c */ 1", "syntax error"},
  };
  for (const auto& c : cases) {
    auto v = read_strict(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_NE(v.error().find(c.error_part), std::string::npos) << c.text << " -> " << v.error();
    // The reader's errors must be its own texts, not the JSON library's exception messages passed
    // on.
    EXPECT_FALSE(v.error().starts_with("[json.exception")) << v.error();
  }
}

TEST(ReadStrict, NulByteIsNotWhiteSpace) {
  using namespace std::string_view_literals;
  // The `sv` suffix keeps the full length of each literal. As plain C strings they would end at
  // the first zero byte, and the first row would be read as a valid `{}`.
  for (auto text : {"{}\0"sv, "{} \0 "sv, "\0{}"sv, "{\"a\":1}\0{\"a\":2}"sv}) {
    auto v = read_strict(text);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().find("NUL"), std::string::npos) << v.error();
  }
}

// Keys are compared within one object only, so neither a sibling nor an enclosing object makes a
// repeat.
TEST(ReadStrict, DuplicateKeysInSiblingObjectsAreFine) {
  EXPECT_TRUE(read_strict(R"([{"a":1},{"a":2}])"));
  EXPECT_TRUE(read_strict(R"({"a":{"a":{"a":1}}})"));
}

TEST(ReadStrict, NestingDepthIsBounded) {
  // The default limit is inclusive: 64 nested arrays pass and the 65th is refused.
  std::string deep(64, '[');
  deep += std::string(64, ']');
  EXPECT_TRUE(read_strict(deep));
  std::string deeper(65, '[');
  deeper += std::string(65, ']');
  auto v = read_strict(deeper);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().find("nesting"), std::string::npos);
  // These brackets are never closed, so the text is refused in any case; what matters is that the
  // call returns.
  EXPECT_FALSE(read_strict(std::string(100000, '[')));  // no stack or memory blow-up
}

TEST(ReadStrict, ShapeSkipsUnknownKeysWhateverTheyHold) {
  // Shapes refer to each other by plain pointer, so the inner ones are declared first and must
  // outlive `top`. `list` names no keys and gives `login` as the shape of each array element.
  const Shape login{{{"user", nullptr}}};
  const Shape list{{}, &login};
  const Shape top{{{"a", nullptr}, {"login", &login}, {"list", &list}}};
  // Breaks two rules at once, with 200 levels against a limit of 64 and a repeated key in the
  // middle. It can pass only where it is skipped, as under the unknown `x`, and must fail under
  // the known `a`.
  const std::string deep = std::string(200, '[') + "{\"k\":1,\"k\":2}" + std::string(200, ']');
  struct Case {
    std::string text;
    const char* kept;  // compact form of the result, or nullptr when refused
  };
  const Case cases[] = {
      {R"({"a":1,"x":1,"x":2})", R"({"a":1})"},
      {R"({"x":{"k":1,"k":2},"a":1})", R"({"a":1})"},
      {R"({"a":1,"x":)" + deep + "}", R"({"a":1})"},
      {R"({"login":{"user":"u","x":1,"x":[1,{"y":2,"y":3}]}})", R"({"login":{"user":"u"}})"},
      {R"({"list":[{"user":"u","x":1,"x":2},{"user":"v"}]})", R"({"list":[{"user":"u"},{"user":"v"}]})"},
      {R"({"list":[[1,{"k":1}]]})", R"({"list":[[1,{"k":1}]]})"},  // an array-form element is kept whole
      {R"({"a":1,"a":2})", nullptr},
      {R"({"login":{"user":"u","user":"v"}})", nullptr},
      {R"({"list":[{"user":"u"},{"user":"u","user":"v"}]})", nullptr},
      {R"({"list":[[{"k":1,"k":2}]]})", nullptr},  // read whole, so strictly
      {R"({"a":{"k":1,"k":2}})", nullptr},
      {R"({"x":[1,]})", nullptr},  // skipped, yet still JSON
      {R"({"a":1,"x":"\u12"})", nullptr},
      {R"({"a":)" + deep + "}", nullptr},  // a known key's value counts towards the limit
  };
  for (const auto& c : cases) {
    // Only the shape is set here, so the depth limit stays at its default of 64.
    auto v = read_strict(c.text, {.shape = &top});
    if (c.kept) {
      ASSERT_TRUE(v) << c.text << " -> " << v.error();
      EXPECT_EQ(write_compact(*v), c.kept) << c.text;
    } else {
      EXPECT_FALSE(v) << c.text;
    }
  }
  // The fields come back in the order of the shape's keys, not of the text: index 0 is `a`
  // although `list` is written first, and index 1 is the absent `login`. They point into `value`,
  // which therefore has to stay alive.
  const auto value = *read_strict(R"({"list":[],"a":7})");
  auto fields = record_fields(value, top);
  ASSERT_TRUE(fields);
  EXPECT_EQ(*(*fields)[0], 7);
  EXPECT_EQ((*fields)[1], nullptr);
}

// Repeats listed instead of refused: at the top only (under a shape, of the known keys only),
// the value given last standing; keys keep the order of their first appearance.
TEST(ReadStrict, RepeatsListedWhereAsked) {
  const Shape top{{{"a", nullptr}, {"b", nullptr}}};
  struct Case {
    std::string text;
    const Shape* shape;
    const char* kept;
    std::vector<std::string> repeats;
  };
  // In the first row `a` keeps its first place but takes the later value 3. In the second, the
  // repeated `k` lies inside a value that the next `a` replaces. In the third, `x` appears three
  // times yet is not listed, since the shape does not know it.
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})", nullptr, R"({"a":3,"b":2})", {"a"}},
      {R"({"a":{"k":1,"k":2},"a":[1]})", nullptr, R"({"a":[1]})", {"a"}},
      {R"({"x":1,"a":1,"x":2,"a":2,"x":3})", &top, R"({"a":2})", {"a"}},
      {R"({"a":{"k":1,"k":2}})", &top, R"({"a":{"k":2}})", {}},
  };
  for (const auto& c : cases) {
    // A fresh list for each row, so that names found in one row cannot show up in the next
    // comparison.
    std::vector<std::string> repeats;
    auto v = read_strict(c.text, {.shape = c.shape, .top_level_repeats = &repeats});
    ASSERT_TRUE(v) << c.text << " -> " << v.error();
    EXPECT_EQ(write_compact(*v), c.kept) << c.text;
    EXPECT_EQ(repeats, c.repeats) << c.text;
  }
}

// Many distinct keys in one object, kept or skipped: each is found in the result, and a repeat
// of the last one is still refused.
TEST(ReadStrict, ManyKeysInOneObject) {
  // The object is left open so that the same text can be finished in two ways: closed as it is, or
  // with a repeated key added first.
  std::string text = "{";
  for (int i = 0; i < 20000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  auto v = read_strict(text + "}");
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->size(), 20000u);
  EXPECT_EQ(*member(*v, "k0"), 0);
  EXPECT_EQ(*member(*v, "k19999"), 19999);
  EXPECT_EQ(v->begin().key(), "k0");
  auto repeated = read_strict(text + ",\"k19999\":1}");
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().find("duplicate key \"k19999\""), std::string::npos) << repeated.error();

  const Shape one{{{"k7", nullptr}}};
  auto shaped = read_strict(text + "}", {.shape = &one});
  ASSERT_TRUE(shaped) << shaped.error();
  EXPECT_EQ(write_compact(*shaped), R"({"k7":7})");
}

TEST(ReadStrict, NumberKinds) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
    std::optional<std::int64_t> i64;
  };
  // The rows sit on the edges of the ranges. 4294967295 is the largest 32-bit value, and one more
  // loses only `u32`. 18446744073709551615 still fits `u64` but not `i64`, and one more is read as
  // a float, which no whole-number accessor takes.
  const Case cases[] = {
      {"1", 1, 1, 1},
      {"0", 0, 0, 0},
      {"1.0", {}, {}, {}},
      {"1e0", {}, {}, {}},
      {"-1", {}, {}, -1},
      {"4294967295", 4294967295ULL, 4294967295U, 4294967295LL},
      {"4294967296", 4294967296ULL, {}, 4294967296LL},
      {"18446744073709551615", 18446744073709551615ULL, {}, {}},
      {"18446744073709551616", {}, {}, {}},
      {"\"1\"", {}, {}, {}},
      {"true", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto v = read_strict(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(as_u64(*v), c.u64) << c.text;
    EXPECT_EQ(as_u32(*v), c.u32) << c.text;
    EXPECT_EQ(as_i64(*v), c.i64) << c.text;
  }
}

TEST(Members, OfTheirKindOrNothing) {
  auto v = read_strict(R"({"s":"x","b":true,"n":7,"f":7.0,"neg":-1,"null":null})").value();
  EXPECT_EQ(string_member(v, "s"), "x");
  EXPECT_EQ(bool_member(v, "b"), true);
  EXPECT_EQ(u64_member(v, "n"), 7u);
  // `S` is there because keys match by exact case.
  for (const char* key : {"b", "n", "null", "missing", "S"}) EXPECT_EQ(string_member(v, key), std::nullopt) << key;
  for (const char* key : {"s", "n", "null"}) EXPECT_EQ(bool_member(v, key), std::nullopt) << key;
  // 7.0 is refused although its value is whole, because it was read as a float; -1 is an integer
  // but below the unsigned range.
  for (const char* key : {"f", "neg", "s"}) EXPECT_EQ(u64_member(v, key), std::nullopt) << key;
  // A key that holds null is present: `member` returns a pointer to the null value, whereas a
  // missing key gives a null pointer.
  EXPECT_EQ(member(v, "null")->is_null(), true);
  // Not an object: no members at all, also for an array holding the key as a value.
  for (const char* text : {R"(["s"])", R"("s")", "null"}) EXPECT_EQ(member(read_strict(text).value(), "s"), nullptr) << text;
}

TEST(Write, CompactSortedAndPretty) {
  Json assembled;
  assembled["username"] = "u";
  assembled["block_ads"] = true;
  assembled["config"] = "caf\xC3\xA9\n\"";
  // `Json` sorts its keys, so `username` comes last although it was assigned first. The accented
  // letter stays as its two UTF-8 bytes, while the line feed and the quote are escaped.
  EXPECT_EQ(write_compact(assembled), "{\"block_ads\":true,\"config\":\"caf\xC3\xA9\\n\\\"\",\"username\":\"u\"}");

  OrderedJson record;
  record["z"] = 1;
  record["a"] = OrderedJson::array();
  record["m"] = nullptr;
  EXPECT_EQ(write_compact(record), R"({"z":1,"a":[],"m":null})");
  // `OrderedJson` keeps the order of assignment. In the pretty form an empty array stays on one
  // line, and no line feed follows the closing brace.
  EXPECT_EQ(write_pretty(record), "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": null\n}");
}

}  // namespace
}  // namespace tvx::json
