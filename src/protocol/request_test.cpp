/*
 * Feeds literal request texts to parse_request and checks the kind and fields that come out, or
 * that nothing does. The tests separate keys the chosen kind reads, where a repeat or wrong type
 * is refused, from the others, which are skipped whatever they hold.
 */
#include "protocol/request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tvx::protocol {
namespace {

TEST(ParseRequest, Variants) {
  EXPECT_TRUE(std::holds_alternative<Ping>(*parse_request(R"({"cmd":"ping"})")));
  // The unknown member comes first and nests an array and an object, so the reader has to step
  // over it to reach the command.
  EXPECT_TRUE(std::holds_alternative<Status>(*parse_request(R"({"x":[1,{"y":2}],"cmd":"status"})")));
  // Disconnect reads no "kill_switch", so the string is harmless here; in a connect request it
  // would be refused.
  EXPECT_TRUE(std::holds_alternative<Disconnect>(*parse_request(R"({"cmd":"disconnect","kill_switch":"no"})")));
  EXPECT_TRUE(std::holds_alternative<Update>(*parse_request(R"({"cmd":"update"})")));

  // The switches are left out and have to read as false. In the raw literal \n is a JSON escape,
  // which parsing turns into a real line feed.
  auto connect = parse_request(R"({"username":"u","password":"p\n","config":"remote x","cmd":"connect"})");
  ASSERT_TRUE(connect);
  const auto& c = std::get<Connect>(*connect);
  EXPECT_EQ(c.config, "remote x");
  EXPECT_EQ(c.username, "u");
  EXPECT_EQ(c.password, "p\n");
  EXPECT_FALSE(c.kill_switch);
  EXPECT_FALSE(c.block_ads);

  auto both = parse_request(R"({"cmd":"connect","config":"","username":"","password":"","kill_switch":true,"block_ads":true})");
  ASSERT_TRUE(both);
  EXPECT_TRUE(std::get<Connect>(*both).kill_switch);
  EXPECT_TRUE(std::get<Connect>(*both).block_ads);

  auto protect = parse_request(R"({"kill_switch":true,"unknown":null,"cmd":"protect"})");
  ASSERT_TRUE(protect);
  EXPECT_TRUE(std::get<Protect>(*protect).kill_switch);
}

TEST(ParseRequest, Invalid) {
  // The repeated keys carry equal values, so it is the repetition that is refused, not a conflict.
  // Neither 1 nor "true" passes for a boolean, and text after the closing brace spoils an
  // otherwise valid request.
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

TEST(ParseRequest, RepeatsOfUnknownKeysAreIgnored) {
  EXPECT_TRUE(parse_request(R"({"cmd":"status","x":1,"x":2})"));
  EXPECT_TRUE(parse_request(R"({"cmd":"status","x":{"y":1,"y":2}})"));
  // Keys of another kind are unknown to this one.
  EXPECT_TRUE(std::holds_alternative<Status>(*parse_request(R"({"cmd":"status","config":1,"config":{"a":1,"a":2}})")));
  EXPECT_TRUE(parse_request(R"({"cmd":"protect","kill_switch":false,"password":"a","password":"b"})"));
}

// A line as long as the pipe reads, of distinct 3-letter keys besides "cmd": read as the request
// it is, and with a known key repeated at its end still refused.
TEST(ParseRequest, LineOfManyKeys) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string line = R"({"cmd":"protect","kill_switch":true)";
  // Each member adds 8 bytes to the 35 at the start, so about 32,700 of them are needed to reach
  // the limit.
  for (std::size_t i = 0; line.size() < 262000; ++i) {
    // The three base-62 digits of i spell the key, so keys stay distinct up to 62^3 = 238328. At i
    // = 8435 (2 * 3844 + 12 * 62 + 3) they spell "cmd", which is left out because it would repeat
    // a known key.
    const std::string key{kAlphabet[i / 3844 % 62], kAlphabet[i / 62 % 62], kAlphabet[i % 62]};
    if (key != "cmd") line += ",\"" + key + "\":0";
  }
  auto request = parse_request(line + "}");
  ASSERT_TRUE(request);
  EXPECT_TRUE(std::get<Protect>(*request).kill_switch);
  EXPECT_FALSE(parse_request(line + R"(,"kill_switch":true})"));
}

}  // namespace
}  // namespace tvx::protocol
