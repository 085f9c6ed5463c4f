/*
 * Checks both directions on pairs that cover every padding length, then texts the decoder must
 * refuse.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace tvx::base64 {
namespace {

TEST(Base64, RoundTripsAndRefusesNonCanonicalText) {
  const std::pair<std::string_view, std::string_view> good[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="},
  };
  for (auto [plain, text] : good) {
    EXPECT_EQ(encode(plain), text);
    EXPECT_EQ(decode(text).value_or("?"), plain) << text;
  }
  // "Zh==" and "Zm9=" are well formed and fail only for their nonzero unused bits.
  for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm-v", "====", "=Zm9"}) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace tvx::base64
