/*
 * Feeds literal inputs to the client's API helpers and compares whole results, error texts
 * included, so a reworded message fails here just as a wrong value does. The larger tests walk a
 * table of cases, with SCOPED_TRACE naming the one that failed. Nothing is sent: answers and
 * failures are built by hand as http::Response and http::Failure values, and the environment is a
 * lookup function passed in.
 */
#include "client/api.hpp"

#include <map>

#include <gtest/gtest.h>

namespace tvx::client {
namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON; malformed input belongs
// in tests that hand raw bodies to read_api_response.
json::OrderedJson parsed(std::string_view text) { return *json::read_strict(text); }

TEST(Api, AccountReader) {
  // The initializers follow the order of the positional array form, so the second case below can
  // be checked against this value field by field.
  AccountInfo full{.number = "1",
                   .premium = true,
                   .premium_until = 1700000000,
                   .vpn = VpnInfo{"u", "p", "k", 5},
                   .device_limit = true,
                   .max_devices = 3,
                   .devices = {DeviceInfo{"d", "PC", "windows", 7, true}},
                   .assistant = true};
  // Absent members, explicit nulls and an array cut short after two values must all come out equal
  // to this, with the other fields at their defaults.
  AccountInfo bare{.number = "1", .premium = false};
  struct Case {
    const char* text;
    std::expected<AccountInfo, std::string> want;
  };
  // An unknown key such as "extra" is ignored in an object, but a ninth array value is refused
  // because position alone gives it meaning. Null is accepted for "premiumUntil", "vpn" and
  // "maxDevices" but not for "deviceLimit", which may only be left out. 4294967296 is one more
  // than 32 bits can hold, and 1.0 is refused although it is whole, since it is written as a
  // floating-point number.
  const Case cases[] = {
      {R"({"number":"1","premium":true,"premiumUntil":1700000000,"vpn":{"username":"u","password":"p","l2tpPsk":"k","expiresAt":5},
          "deviceLimit":true,"maxDevices":3,"devices":[{"id":"d","name":"PC","platform":"windows","lastSeen":7,"current":true}],
          "assistant":true,"extra":[1]})",
       full},
      {R"(["1",true,1700000000,["u","p","k",5],true,3,[["d","PC","windows",7,true]],true])", full},
      {R"({"number":"1","premium":false})", bare},
      {R"({"number":"1","premium":false,"premiumUntil":null,"vpn":null,"maxDevices":null})", bare},
      {R"(["1",false])", bare},
      {R"({"premium":false})", std::unexpected(R"(account: missing "number")")},
      {R"({"number":"1","premium":"yes"})", std::unexpected(R"(account: "premium": expected a boolean, found string)")},
      {R"({"number":"1","premium":true,"premiumUntil":-1})",
       std::unexpected(R"(account: "premiumUntil": expected an unsigned 64-bit integer, found integer)")},
      {R"({"number":"1","premium":true,"premiumUntil":1.0})",
       std::unexpected(R"(account: "premiumUntil": expected an unsigned 64-bit integer, found number)")},
      {R"({"number":"1","premium":true,"maxDevices":4294967296})",
       std::unexpected(R"(account: "maxDevices": expected an unsigned 32-bit integer, found integer)")},
      {R"({"number":"1","premium":true,"deviceLimit":null})",
       std::unexpected(R"(account: "deviceLimit": expected a boolean, found null)")},
      {R"({"number":"1","premium":true,"devices":{}})", std::unexpected(R"(account: "devices": expected an array, found object)")},
      {R"({"number":"1","premium":true,"devices":[{"id":"d","name":"n","platform":"p"}]})",
       std::unexpected(R"(account: device: missing "lastSeen")")},
      {R"({"number":"1","premium":true,"vpn":{"username":"u"}})", std::unexpected(R"(account: vpn: missing "password")")},
      {R"(["1",true,null,null,false,null,[],false,"one too many"])",
       std::unexpected("account: expected at most 8 values, found 9")},
      {"null", std::unexpected("account: expected an object, found null")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_account_info(parsed(c.text)), c.want);
  }
}

// The password is a number here, so the reader must complain about it; the text may name the path
// and the two JSON types but must not repeat 12345678.
TEST(Api, ErrorTextsNeverCarryValues) {
  auto e = read_account_info(parsed(R"({"number":"1","premium":true,"vpn":{"username":"u","password":12345678}})"));
  // Stops the test if the read succeeded, since error() may only be called when there is no value.
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), R"(account: vpn: "password": expected a string, found integer)");
}

TEST(Api, BaseUrl) {
  const std::string builtin = TUNVEXOR_BASE_ADDRESS;
  EXPECT_EQ(base_url(std::nullopt), builtin);
  EXPECT_EQ(base_url(""), builtin);
  // Blank means Unicode white space too: the no-break space and the ideographic space also lead to
  // the built-in address.
  EXPECT_EQ(base_url(" \t\u00a0\u3000"), builtin);
  EXPECT_EQ(base_url("https://b.example///"), "https://b.example");
  // The slash stays because the last character is a space, so there is no trailing slash to strip.
  EXPECT_EQ(base_url(" https://b.example/ "), " https://b.example/ ");  // taken as it stands
  EXPECT_EQ(base_url("https://b.example/api/"), "https://b.example/api");
  // With this, the built-in address has the same slash-free end as a stored one after stripping.
  EXPECT_FALSE(builtin.ends_with('/'));
}

// COMPUTERNAME decides as soon as it is readable: a blank one gives "Device" and HOSTNAME is not
// tried. Only a missing value or one that is not valid UTF-8, such as the byte 0xff, passes the
// choice on to HOSTNAME. A name that is used keeps its outer spaces.
TEST(Api, DeviceNameFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    const char* want;
  };
  const Case cases[] = {
      {{{"COMPUTERNAME", "Office PC"}, {"HOSTNAME", "host"}}, "Office PC"},
      {{{"HOSTNAME", "host"}}, "host"},
      {{{"COMPUTERNAME", " "}, {"HOSTNAME", "host"}}, "Device"},
      {{{"COMPUTERNAME", ""}}, "Device"},
      {{{"COMPUTERNAME", "\xff"}, {"HOSTNAME", "host"}}, "host"},
      {{{"HOSTNAME", " x "}}, " x "},
      {{}, "Device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Keeps an unset variable (no value) apart from one set to an empty string.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(device_name(lookup), c.want);
  }
  auto r = add_device_headers(http::Request{}, "id-1", [](const char*) { return std::optional<std::string>("pc"); });
  // Vectors compare in order, so this fixes the sequence of the three headers as well as their
  // values.
  EXPECT_EQ(r.headers, (std::vector<http::Header>{{"X-Device-Id", "id-1"}, {"X-Device-Name", "pc"}, {"X-Device-Platform", "windows"}}));
}

TEST(Api, ReadApiResponse) {
  struct Case {
    int status;
    const char* body;
    bool body_failed;
    std::expected<json::OrderedJson, ApiError> want;
  };
  // A 2xx status gives a value whatever the body is: empty, cut off or starting with a byte order
  // mark, it reads as null. Outside 2xx, 302 included, the body counts only if it arrived whole
  // and is an object. A string "message" is then used even when empty, while the number 7 is
  // passed over for the status line text.
  const Case cases[] = {
      {200, R"({"a":1})", false, parsed(R"({"a":1})")},
      {204, "", false, json::OrderedJson(nullptr)},
      {200, R"({"a":1})", true, json::OrderedJson(nullptr)},  // a failed body reads as null
      {200, "\xef\xbb\xbf{}", false, json::OrderedJson(nullptr)},
      {404, R"({"error":"not_found","message":"x"})", false, std::unexpected(ApiError::not_found())},
      {404, R"({"error":"not_found"})", true, std::unexpected(ApiError::other("Server error 404 Not Found"))},
      {404, R"(["not_found"])", false, std::unexpected(ApiError::other("Server error 404 Not Found"))},
      {400, R"({"message":""})", false, std::unexpected(ApiError::other(""))},
      {302, "", false, std::unexpected(ApiError::other("Server error 302 Found"))},
      {429, R"({"message":7})", false, std::unexpected(ApiError::other("Server error 429 Too Many Requests"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The fourth member marks the body as failed while its bytes are still there, which shows that
    // the reader goes by the mark and not by whether the bytes parse.
    http::Response r{c.status, {}, c.body, c.body_failed ? std::optional<std::string>("cut") : std::nullopt};
    EXPECT_EQ(read_api_response(r), c.want);
  }
}

TEST(Api, TransportErrorAndMessages) {
  using http::CauseKind;
  using http::Stage;
  // Builds a failure with a single cause, whose text "why" must end up behind the address in the
  // messages below.
  auto f = [](Stage s, CauseKind k) { return http::Failure{s, "https://x", {{k, "why"}}}; };
  // At the Send stage the kind of cause decides: no connection or a timeout counts as offline.
  EXPECT_EQ(transport_error(f(Stage::Send, CauseKind::Connect)), ApiError::offline());
  EXPECT_EQ(transport_error(f(Stage::Send, CauseKind::Timeout)), ApiError::offline());
  // Sent and then lost (a reset, a close without an answer): what happened, not "offline".
  EXPECT_EQ(transport_error(f(Stage::Send, CauseKind::Other)), ApiError::other("error sending request for https://x: why"));
  // For these two stages the cause is of kind Other, and the stage picks the opening words of the
  // text.
  EXPECT_EQ(transport_error(f(Stage::Build, CauseKind::Other)),
            ApiError::other("cannot build the request for https://x: why"));
  EXPECT_EQ(transport_error(f(Stage::Redirect, CauseKind::Other)),
            ApiError::other("redirect not followed from https://x: why"));

  // Two kinds have fixed texts for the user, while the text of an "other" error passes through
  // untouched.
  EXPECT_EQ(api_error_message(ApiError::not_found()), "No account with this number");
  EXPECT_EQ(api_error_message(ApiError::offline()), "No connection to the server. Check your internet connection.");
  EXPECT_EQ(api_error_message(ApiError::other("Database down")), "Database down");
}

}  // namespace
}  // namespace tvx::client
