#include "protocol/manifest.hpp"

#include <gtest/gtest.h>

namespace tvx::protocol {
namespace {

TEST(IsNewerVersion, AgainstTheRunningVersion) {
  ASSERT_EQ(RUNNING_VERSION, "1.1.15");
  const char* newer[] = {"1.1.16", "1.2", "2", "1.1.15.1", "v1.1.16", " 1.1.16 ", "vv1.1.16", "1.2.0-beta",
                         "+1.+1.+16", "\t1.1.16\u00a0"};
  const char* not_newer[] = {"1.1.15", "1.1.15.0", "v1.1.15", "1.1.9",  "1.0.99",
                             "0.9",    "1.1.15-beta", "1.2-beta", "",   "V1.1.16",
                             "1.1.16a", "1..16", "1.1.++16", "1.1.99999999999999999999", "garbage"};
  for (const char* v : newer) EXPECT_TRUE(is_newer_version(v)) << v;
  for (const char* v : not_newer) EXPECT_FALSE(is_newer_version(v)) << v;
  // A 64-bit piece is read whole.
  EXPECT_TRUE(is_newer_version("1.1.18446744073709551615"));
}

constexpr const char* kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ParseManifest, ObjectAndArrayForms) {
  auto full = parse_manifest(std::string(R"({"notes":{"en":"x"},"date":"2024","signature":"c2ln","sha256":")") + kHash +
                             R"(","size":42,"version":"1.1.16"} )");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->version, "1.1.16");
  EXPECT_EQ(full->size, 42u);
  EXPECT_EQ(full->sha256, kHash);
  EXPECT_EQ(full->signature, "c2ln");
  EXPECT_EQ(full->notes, json::OrderedJson({{"en", "x"}}));

  auto no_notes = parse_manifest(std::string(R"({"version":"1.1.16","size":18446744073709551615,"sha256":")") + kHash +
                                 R"(","signature":"s"})");
  ASSERT_TRUE(no_notes) << no_notes.error();
  EXPECT_TRUE(no_notes->notes.is_null());
  EXPECT_EQ(no_notes->size, 18446744073709551615u);

  auto array = parse_manifest(std::string(R"(["1.1.16", 7, ")") + kHash + R"(", "s", [1, 2]])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->size, 7u);
  EXPECT_EQ(array->notes, json::OrderedJson::parse("[1,2]"));
  auto short_array = parse_manifest(std::string(R"(["1.1.16", 7, ")") + kHash + R"(", "s"])");
  ASSERT_TRUE(short_array);
  EXPECT_TRUE(short_array->notes.is_null());
  // Repeats of a key the manifest does not know are ignored, like the key itself.
  EXPECT_TRUE(parse_manifest(R"({"version":"1","size":1,"sha256":"h","signature":"s","x":1,"x":2})"));
}

TEST(ParseManifest, Refusals) {
  const char* cases[] = {
      R"({"size":1,"sha256":"h","signature":"s"})",
      R"({"version":"1","sha256":"h","signature":"s"})",
      R"({"version":"1","size":1,"sha256":"h"})",
      R"({"version":"1","size":1,"sha256":"h","signature":"s","version":"2"})",
      R"({"version":"1","size":1,"sha256":"h","signature":"s","notes":1,"notes":2})",
      R"({"version":"1","size":-1,"sha256":"h","signature":"s"})",
      R"({"version":"1","size":1.0,"sha256":"h","signature":"s"})",
      R"({"version":"1","size":1e0,"sha256":"h","signature":"s"})",
      R"({"version":"1","size":"1","sha256":"h","signature":"s"})",
      R"({"version":"1","size":18446744073709551616,"sha256":"h","signature":"s"})",
      R"({"version":"1","size":null,"sha256":"h","signature":"s"})",
      R"({"version":1,"size":1,"sha256":"h","signature":"s"})",
      R"({"version":"1","size":1,"sha256":null,"signature":"s"})",
      R"({"version":"1","size":1,"sha256":"h","signature":"s"} x)",
      R"({"version":"1","size":1,"sha256":"h","signature":"s"}{})",
      R"(["1", 1, "h"])",
      R"(["1", 1, "h", "s", null, "extra"])",
      R"("1.1.16")",
      "",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_manifest(text)) << text;
}

}  // namespace
}  // namespace tvx::protocol
