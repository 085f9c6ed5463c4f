/*
 * Checks the UTF-8, white space and ASCII helpers against literal byte sequences. The cases
 * concentrate on the borders: cut, overlong and out-of-range sequences, white space beyond ASCII,
 * and bytes that must pass through unchanged.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tvx::text {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The last row gives its length explicitly, as the zero byte would otherwise end the string
  // after `a`.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBD", true},
      {"\xC3", false},                  // cut
      {"\xC0\xAF", false},              // overlong
      {"\xE0\x80\xAF", false},          // overlong
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // beyond U+10FFFF
      {"\xFF", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  // The literal is split because `b` would otherwise be read as another digit of the hex escape.
  EXPECT_EQ(utf8_lossy("a\xC3" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");                     // one cut character, one mark
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");             // two invalid bytes
  // A0 is not allowed after ED, and neither A0 nor 80 can start a character, so each byte gets its
  // own mark.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
}

TEST(WhiteSpace, UnicodeTrimAndSplit) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", line_sep = "\xE2\x80\xA8";
  EXPECT_EQ(trim(" \t\r\n" + nbsp + "x y" + ideographic + line_sep), "x y");
  EXPECT_EQ(trim(nbsp), "");
  EXPECT_EQ(trim_start("\x0B\x0C" "a "), "a ");
  EXPECT_EQ(trim_end(" a\xC2\x85"), " a");
  EXPECT_EQ(trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not White_Space
  EXPECT_EQ(trim("a\xC2"), "a\xC2");                         // a stray byte is not white space
  EXPECT_TRUE(is_blank(" " + nbsp));
  EXPECT_FALSE(is_blank(" . "));

  // Kept in a named string because `parts` holds views into it.
  const std::string spaced = nbsp + "one  two" + ideographic + "three\n";
  auto parts = split_white_space(spaced);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "one");
  EXPECT_EQ(parts[1], "two");
  EXPECT_EQ(parts[2], "three");
}

TEST(Ascii, CaseFolding) {
  EXPECT_TRUE(iequals_ascii("Tunvexor", "TUNVEXOR"));
  EXPECT_FALSE(iequals_ascii("Tunvexor", "Tunvexo"));
  // These are the small and capital forms of one accented letter, differing only in a byte outside
  // ASCII.
  EXPECT_FALSE(iequals_ascii("\xC3\xA9", "\xC3\x89"));  // only ASCII folds
  EXPECT_EQ(to_lower_ascii("AbC\xC3\x89"), "abc\xC3\x89");
}

}  // namespace
}  // namespace tvx::text
