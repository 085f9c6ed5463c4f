// What the application writes the service reads, and what the service answers the application
// reads, for every kind of request.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "protocol/reply.hpp"
#include "protocol/request.hpp"

namespace tvx::protocol {
namespace {

TEST(PipeRoundTrip, EveryRequestKindAndItsReply) {
  // Both counters are set because write_reply leaves out a lone one, and the reply read back would
  // then differ.
  Reply connected{.state = "connected", .rx = 3400, .tx = 1200, .kill_switch = true, .ipv6_guard = true,
                  .block_ads = true, .ads_blocked = 18446744073709551615ULL};
  Reply refused{.state = "failed", .error = "bad_config", .message = "caf\xC3\xA9 \"x\"\n"};
  Reply blocked{.state = "disconnected", .blocked = true, .kill_switch = true, .ipv6_guard = true};
  Reply no_update{.ok = false, .state = "", .error = "no_update"};
  Reply installing{.state = "connecting", .message = "1.2.0"};
  struct Case {
    Request request;
    const char* line;
    Reply reply;
  };
  // The request and reply halves of a case are checked separately; Update stands twice only to
  // carry two replies. In the first Connect the quote, backslash and line feeds are escaped, while
  // the euro sign's three bytes, E2 82 AC, pass through raw.
  const Case cases[] = {
      {Ping{}, R"({"cmd":"ping"})", Reply{}},
      {Status{}, R"({"cmd":"status"})", connected},
      {Disconnect{}, R"({"cmd":"disconnect"})", blocked},
      {Connect{.config = "client\nremote h 80 udp\n", .username = "u", .password = "p\"w\\\xE2\x82\xAC",
               .kill_switch = false, .block_ads = true},
       "{\"block_ads\":true,\"cmd\":\"connect\",\"config\":\"client\\nremote h 80 udp\\n\",\"kill_switch\":false,"
       "\"password\":\"p\\\"w\\\\\xE2\x82\xAC\",\"username\":\"u\"}",
       refused},
      {Connect{}, R"({"block_ads":false,"cmd":"connect","config":"","kill_switch":false,"password":"","username":""})",
       bad_request_reply()},
      {Protect{.kill_switch = true}, R"({"cmd":"protect","kill_switch":true})", blocked},
      {Protect{.kill_switch = false}, R"({"cmd":"protect","kill_switch":false})", Reply{}},
      {Update{}, R"({"cmd":"update"})", installing},
      {Update{}, R"({"cmd":"update"})", no_update},
  };
  for (const auto& c : cases) {
    auto line = write_request(c.request);
    // An assertion rather than an expectation, since the next lines dereference the result.
    ASSERT_TRUE(line) << c.line << ": " << line.error();
    // Comparing bytes also pins the key order, which the parse below would accept in any
    // arrangement.
    EXPECT_EQ(*line, std::string(c.line) + "\n");
    // The service trims the line it read before parsing it.
    EXPECT_EQ(parse_request(text::trim(*line)), c.request) << c.line;

    // Parsing the written reply and comparing whole structs catches a field that one side handles
    // and the other forgets.
    auto answer = parse_reply(write_reply(c.reply));
    ASSERT_TRUE(answer) << c.line << ": " << answer.error();
    EXPECT_EQ(*answer, c.reply) << c.line << " -> " << write_reply(c.reply);
  }
}

TEST(PipeRoundTrip, RequestThatIsNotUtf8IsNotWritten) {
  // The byte 0xFF occurs nowhere in valid UTF-8.
  EXPECT_FALSE(write_request(Connect{.password = "\xFF"}));
  // 0xC3 opens a two-byte sequence, but 0x28 is '(' and not a continuation byte, which would lie
  // between 0x80 and 0xBF.
  EXPECT_FALSE(write_request(Connect{.config = "remote \xC3\x28"}));
}

}  // namespace
}  // namespace tvx::protocol
