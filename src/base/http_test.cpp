/*
 * Checks the parts of the HTTP layer that need no network: header validation, status texts and the
 * one-line form of a failure.
 */
#include "base/http.hpp"

#include <gtest/gtest.h>

namespace tvx::http {
namespace {

TEST(Http, HeaderChecks) {
  EXPECT_TRUE(is_valid_header_value(""));
  EXPECT_TRUE(is_valid_header_value("Account 1234\tx \x80\xff"));
  // The NUL case is built by count, because a "\0" literal would convert to an empty string, which
  // is a valid value.
  for (const std::string& bad : std::vector<std::string>{"a\rb", "a\nb", "\x01", "\x1f", "\x7f", std::string(1, '\0')}) EXPECT_FALSE(is_valid_header_value(bad));
  EXPECT_TRUE(is_valid_header_name("X-Device-Id"));
  for (const char* bad : {"", "a b", "a:b", "a\r", "\xc3\xa9"}) EXPECT_FALSE(is_valid_header_name(bad));
}

TEST(Http, StatusTexts) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(425), "425 Too Early");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(reason_phrase(0), "<unknown status code>");
}

TEST(Http, FailureText) {
  // Two causes show the joining: the Timeout cause gets its "timed out: " label, while Other adds
  // only its text.
  Failure f{Stage::Send, "https://h/p", {{CauseKind::Timeout, "Timeout was reached"}, {CauseKind::Other, "more"}}};
  EXPECT_EQ(f.text(), "error sending request for https://h/p: timed out: Timeout was reached: more");
  EXPECT_TRUE(f.has_cause(CauseKind::Timeout));
  EXPECT_FALSE(f.has_cause(CauseKind::Connect));
}

}  // namespace
}  // namespace tvx::http
