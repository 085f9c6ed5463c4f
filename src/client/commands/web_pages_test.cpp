/*
 * Checks the web page commands by the exact address the shell was asked to open, and the encoder
 * on its own. The tables run each command in a new harness, so the recorded shell calls belong to
 * that case alone.
 */
#include "client/commands/web_pages.hpp"

#include <gtest/gtest.h>

#include "client/api.hpp"
#include "client/commands/commands_testing.hpp"

namespace tvx::client {
namespace {

using testing::CommandHarness;
using Strings = std::vector<std::string>;

TEST(WebPages, AddressTable) {
  const std::string builtin = std::string(kBuiltinAddress);
  struct Case {
    std::optional<std::string> site_base;
    std::optional<std::string> account;
    const char* command;
    const char* args;
    std::string opened;
  };
  // An unset, empty or blank base gives the built-in address, and trailing slashes are dropped
  // before the path is added. In the encoded case "é" is two UTF-8 bytes, C3 and A9, so it becomes
  // "%C3%A9".
  const Case cases[] = {
      {std::nullopt, std::nullopt, "open_site_page", R"({"page":"terms"})", builtin + "/terms"},
      {"", std::nullopt, "open_site_page", R"({"page":"privacy"})", builtin + "/privacy"},
      {" \t", std::nullopt, "open_delete_account_page", "{}", builtin + "/delete-account"},
      {"https://site.example", std::nullopt, "open_buy_page", "{}", "https://site.example/buy"},
      {"https://site.example///", "1111222233334444", "open_buy_page", "{}",
       "https://site.example/buy?account=1111222233334444"},
      {"https://site.example/", "12&x=1#top /é", "open_buy_page", "{}",
       "https://site.example/buy?account=12%26x%3D1%23top%20%2F%C3%A9"},
      {"http://site.example/", "1", "open_delete_account_page", "{}", "http://site.example/delete-account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opened);
    CommandHarness h;
    {
      auto config = h.state->config.lock();
      config->site_base = c.site_base;
      config->api_base = "https://api.example";  // never the site's base
      config->account_number = c.account;
    }
    EXPECT_EQ(h.invoke(c.command, c.args), "ok null");
    EXPECT_EQ(h.shell.calls(), Strings{"open " + c.opened});
  }
}

TEST(WebPages, Failures) {
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  };
  // The page name is compared as given, without trimming or case folding, so "Terms" and " terms"
  // are both unknown.
  const Case unknown[] = {
      {"open_site_page", R"({"page":"Terms"})", R"(fail {"code":null,"message":"Unknown page"})"},
      {"open_site_page", R"({"page":" terms"})", R"(fail {"code":null,"message":"Unknown page"})"},
      {"open_site_page", R"({"page":""})", R"(fail {"code":null,"message":"Unknown page"})"},
      {"open_vpn_settings", "{}", R"(fail {"code":null,"message":"Not available on this device"})"},
  };
  for (const auto& c : unknown) {
    CommandHarness h;
    EXPECT_EQ(h.invoke(c.command, c.args), c.answer) << c.args;
    EXPECT_TRUE(h.shell.calls().empty());
  }

  for (const char* command : {"open_buy_page", "open_delete_account_page"}) {
    CommandHarness no_browser;
    // Makes the shell refuse the link, to show that its reason is passed on after the fixed
    // prefix.
    no_browser.shell.fail_link = true;
    EXPECT_EQ(no_browser.invoke(command), R"(fail {"code":null,"message":"Cannot open the browser: no browser is set up"})");
  }
  // A base that is not a web address opens nothing.
  CommandHarness h;
  // The command does not judge the base itself; the refusal comes from the shell and reaches the
  // page like another opener error.
  h.state->config.lock()->site_base = "file:///etc";
  EXPECT_EQ(h.invoke("open_site_page", R"({"page":"terms"})"),
            R"(fail {"code":null,"message":"Cannot open the browser: not a web address"})");
  EXPECT_TRUE(h.shell.calls().empty());
  // A null page fails while the arguments are read, and that error is a bare JSON string, not an
  // object with code and message.
  EXPECT_TRUE(h.invoke("open_site_page", R"({"page":null})").starts_with("fail \""));
}

TEST(WebPages, PercentEncoding) {
  EXPECT_EQ(commands::percent_encode("AZaz09-._~"), "AZaz09-._~");
  // The explicit length of 9 counts the raw bytes. 0xFF checks that a byte above 0x7F is not
  // treated as negative.
  EXPECT_EQ(commands::percent_encode(std::string("+?&=#% \x01\xff", 9)), "%2B%3F%26%3D%23%25%20%01%FF");
}

}  // namespace
}  // namespace tvx::client
