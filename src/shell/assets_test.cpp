#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "shell/app_context.hpp"
#include "shell/content_type.hpp"

namespace tvx::shell {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AssetTable, HoldsEveryBuiltFileByteForByte) {
  const fs::path dist = TVX_WEB_DIST;
  const auto table = builtin_assets();
  std::set<std::string> keys;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    const std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
    keys.insert(key);
    const Asset* asset = find_asset(table, key);
    ASSERT_NE(asset, nullptr) << key;
    auto bytes = decompress(*asset);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, read_file(entry.path())) << key;
    EXPECT_EQ(asset->content_type, content_type_for(key).value()) << key;
  }
  EXPECT_EQ(keys.size(), table.size());
  EXPECT_TRUE(keys.contains("/index.html"));
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; }));
}

TEST(AssetTable, StartPageHasTheRootElementAndNoInlineScript) {
  const Asset* index = find_asset(builtin_assets(), "/index.html");
  ASSERT_NE(index, nullptr);
  const auto html = decompress(*index).value();
  EXPECT_NE(html.find("<title>Tunvexor</title>"), std::string::npos);
  EXPECT_NE(html.find("id=\"root\""), std::string::npos);
  // Every script is a file of the table: the policy allows no inline script.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("<script type=\"module\" crossorigin src=\"/assets/"), std::string::npos);
}

TEST(AssetTable, RequestPathsResolveExactly) {
  const auto table = builtin_assets();
  const Asset* index = find_asset(table, "/index.html");
  struct Case {
    std::string_view request;
    const Asset* expected;
  };
  const Case cases[] = {
      {"/", index},           {"", index},       {"/index.html", index}, {"/index.html?v=1", index},
      {"/index.html#top", index}, {"/INDEX.HTML", nullptr}, {"/index.html/", nullptr}, {"/assets", nullptr},
      {"/../index.html", nullptr}, {"index.html", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_asset(table, c.request), c.expected) << c.request;
}

TEST(AssetTable, ContentTypes) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-abc.js", "text/javascript; charset=utf-8"},
      {"/assets/index-abc.css", "text/css; charset=utf-8"},
      {"/assets/de-1x2.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/assets/index.js.map", std::nullopt},
      {"/assets.d/README", std::nullopt},
      {"/noext", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(AssetTable, DamagedDataIsAnErrorNotAPage) {
  static const unsigned char junk[] = {1, 2, 3, 4};
  const Asset bad{"/x.js", "text/javascript", junk, 10};
  EXPECT_FALSE(decompress(bad));
}

TEST(ContentSecurityPolicy, ReleaseReachesOnlyOurOwnScheme) {
  EXPECT_EQ(content_security_policy(std::nullopt),
            "default-src 'self' tunvexor:; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "object-src 'none'; base-uri 'none'");
  const auto dev = content_security_policy("http://127.0.0.1:1420/");
  EXPECT_NE(dev.find("default-src 'self' tunvexor: http://127.0.0.1:1420 ws://127.0.0.1:1420;"), std::string::npos);
#ifndef TUNVEXOR_DEV_URL
  EXPECT_EQ(generate_context(builtin_assets()).content_security_policy, content_security_policy(std::nullopt));
#endif
}

}  // namespace
}  // namespace tvx::shell
