/*
 * Tries the address check on a list of accepted and a table of refused addresses, then the opener
 * on an address the check must stop. Refusals are matched by a part of their reason, so a row
 * passes only when the address fails at the intended step.
 */
#include "shell/link_opener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tvx::shell {
namespace {

using ::testing::HasSubstr;

TEST(CheckWebAddress, TakesAbsoluteHttpAndHttpsAddressesWithAHost) {
  // The upper-case `HTTPS` passes because GLib lower-cases the scheme as it parses.
  for (const char* address : {"https://api.tunvexor.example/terms", "http://example.org", "https://example.org:8443/buy?account=1234123412341234",
                              "HTTPS://Example.org/a#b", "https://[::1]:8080/x"}) {
    EXPECT_TRUE(check_web_address(address)) << address;
  }
}

TEST(CheckWebAddress, RefusesEverythingElseWithAReason) {
  struct Case {
    const char* address;
    const char* reason;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "empty"},
           {"file:///etc/passwd", "only http and https"},
           {"javascript:alert(1)", "only http and https"},
           {"mailto:a@example.org", "only http and https"},
           {"tunvexor://app/index.html", "only http and https"},
           {"ftp://example.org/", "only http and https"},
           {"https:///path-only", "no host"},
           {"/relative/path", "not valid"},
           {"https://exa mple.org/", "blank"},
           {"https://example.org/\n--new-window", "control"},
           {"https://example.org/\xd0\xb0", "non-ASCII"},
           {"https://exa%zzmple.org/", "not valid"},
           {"-https://example.org", "not valid"},
       }) {
    auto result = check_web_address(c.address);
    ASSERT_FALSE(result) << c.address;
    EXPECT_THAT(result.error(), HasSubstr(c.reason)) << c.address;
  }
}

TEST(OpenWebAddress, RefusesANonWebAddressBeforeAnythingIsStarted) {
  auto opened = open_web_address("file:///etc/shadow");
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(), HasSubstr("only http and https"));
}

}  // namespace
}  // namespace tvx::shell
