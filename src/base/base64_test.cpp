#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace tvx::base64 {
namespace {

std::string decoded(std::string_view text) {
  auto v = decode_strict(text);
  return v ? std::string(v->begin(), v->end()) : "<error>";
}

TEST(Base64, DecodesCanonicalTextAndRoundTrips) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"}, {"+/+/", "\xfb\xff\xbf"},
  };
  for (auto [text, plain] : cases) {
    EXPECT_EQ(decoded(text), plain) << text;
    EXPECT_EQ(encode(reinterpret_cast<const std::uint8_t*>(plain), std::strlen(plain)), text);
  }
}

TEST(Base64, RefusesEverythingButTheOneEncoding) {
  const char* cases[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zm9",       // length not a multiple of 4
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set
      "Zm 9v",     // white space inside
      "Zm9v\n",    // line feed
      "Zm9v====",  // a group of padding only
      "Z===",      // one data character
      "Zg==Zm9v",  // padding before the end
      "Zm-v",      // URL alphabet
      "Zm_v",
      "Zm9v\xc3\xa9=",
  };
  for (const char* text : cases) EXPECT_FALSE(decode_strict(text)) << text;
}

}  // namespace
}  // namespace tvx::base64
