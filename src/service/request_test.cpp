/*
 * Pins the wire format from both sides. Request texts go through parse_request and are checked for
 * the variant and fields they yield, or for being refused; replies are filled in by hand and the
 * output of encode_reply is compared as exact text. No service context is needed, as both work on
 * plain values.
 */
#include "service/request.hpp"

#include <gtest/gtest.h>

#include "service/reply.hpp"

namespace tvx::service {
namespace {

TEST(ParseRequest, Variants) {
  EXPECT_TRUE(std::holds_alternative<Ping>(*parse_request(R"({"cmd":"ping"})")));
  // The unknown key "x" comes first and is nested; neither keeps "cmd" from being found.
  EXPECT_TRUE(std::holds_alternative<Status>(*parse_request(R"({"x":[1,{"y":2}],"cmd":"status"})")));
  // A string is no valid kill_switch, but disconnect reads no field besides "cmd", so it passes.
  EXPECT_TRUE(std::holds_alternative<Disconnect>(*parse_request(R"({"cmd":"disconnect","kill_switch":"no"})")));
  EXPECT_TRUE(std::holds_alternative<Update>(*parse_request(R"({"cmd":"update"})")));

  auto connect = parse_request(R"({"username":"u","password":"p\n","config":"remote x","cmd":"connect"})");
  ASSERT_TRUE(connect);
  const auto& c = std::get<Connect>(*connect);
  EXPECT_EQ(c.config, "remote x");
  EXPECT_EQ(c.username, "u");
  // In the raw string above, \n is a JSON escape, so the parser must hand back a real line feed.
  EXPECT_EQ(c.password, "p\n");
  EXPECT_FALSE(c.kill_switch);
  EXPECT_FALSE(c.block_ads);

  // Empty strings are present and of the right type, so connect accepts them.
  auto both = parse_request(R"({"cmd":"connect","config":"","username":"","password":"","kill_switch":true,"block_ads":true})");
  ASSERT_TRUE(both);
  EXPECT_TRUE(std::get<Connect>(*both).kill_switch);
  EXPECT_TRUE(std::get<Connect>(*both).block_ads);

  auto protect = parse_request(R"({"kill_switch":true,"unknown":null,"cmd":"protect"})");
  ASSERT_TRUE(protect);
  EXPECT_TRUE(std::get<Protect>(*protect).kill_switch);
}

TEST(ParseRequest, Invalid) {
  // Covers a wrong top-level type, a wrong case or type of "cmd", repeats of known keys, missing
  // or mistyped fields, and text after the object.
  const char* cases[] = {
      "",
      "{}",
      "[]",
      R"("status")",
      R"({"cmd":"Status"})",
      R"({"cmd":1})",
      R"({"cmd":null})",
      R"({"cmd":"status","cmd":"status"})",
      R"({"cmd":"reboot"})",
      R"({"cmd":"protect"})",
      R"({"cmd":"protect","kill_switch":null})",
      R"({"cmd":"protect","kill_switch":1})",
      R"({"cmd":"protect","kill_switch":true,"kill_switch":true})",
      R"({"cmd":"connect","config":"c","username":"u"})",
      R"({"cmd":"connect","config":"c","username":"u","password":null})",
      R"({"cmd":"connect","config":"c","username":"u","password":"p","block_ads":"true"})",
      R"({"cmd":"connect","config":"c","config":"c","username":"u","password":"p"})",
      R"({"cmd":"status"} {"cmd":"status"})",
      R"({"cmd":"status"}x)",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_request(text)) << text;
}

// Only top-level repeats of keys the command knows count: "x" is unknown, and "y" repeats inside a
// nested object.
TEST(ParseRequest, RepeatsOfUnknownKeysAreIgnored) {
  EXPECT_TRUE(parse_request(R"({"cmd":"status","x":1,"x":2})"));
  EXPECT_TRUE(parse_request(R"({"cmd":"status","x":{"y":1,"y":2}})"));
}

TEST(EncodeReply, FieldOrderNullsAndCounters) {
  EXPECT_EQ(encode_reply(ServiceReply{}),
            R"({"ok":true,"state":"disconnected","error":null,"message":null,"blocked":false,"kill_switch":false,)"
            R"("ipv6_guard":false,"block_ads":false,"ads_blocked":0})"
            "\n");
  ServiceReply r;
  r.state = "connected";
  r.error = "dropped";
  r.message = "caf\xC3\xA9 \"x\"";
  r.rx = 3400;
  r.tx = 1200;
  r.kill_switch = r.ipv6_guard = r.block_ads = true;
  // The largest 64-bit value must come out as an exact integer, not rounded through a double.
  r.ads_blocked = 18446744073709551615ULL;
  EXPECT_EQ(encode_reply(r),
            "{\"ok\":true,\"state\":\"connected\",\"error\":\"dropped\",\"message\":\"caf\xC3\xA9 \\\"x\\\"\","
            "\"rx\":3400,\"tx\":1200,\"blocked\":false,\"kill_switch\":true,\"ipv6_guard\":true,\"block_ads\":true,"
            "\"ads_blocked\":18446744073709551615}\n");
  r.tx.reset();  // one counter alone is never written
  EXPECT_EQ(encode_reply(r).find("\"rx\""), std::string::npos);
  EXPECT_EQ(encode_reply(bad_request_reply()),
            R"({"ok":false,"state":"disconnected","error":"bad_request","message":null,"blocked":false,)"
            R"("kill_switch":false,"ipv6_guard":false,"block_ads":false,"ads_blocked":0})"
            "\n");
}

}  // namespace
}  // namespace tvx::service
