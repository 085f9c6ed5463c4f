/*
 * Pins down the text that crosses between the page and the native side. A posted message is either
 * read whole or refused, answers and events are compared byte for byte, and the injected script is
 * only searched for certain pieces, since its token differs from run to run. The last test covers
 * the state registry.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include "shell/registry.hpp"

namespace tvx::shell {
namespace {

TEST(BridgeMessage, OnlyTheExactFormWithTheTokenIsRead) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    bool ok;
  };
  // A token that is right but given twice is refused as well, so a repeated key is not settled by
  // taking the first or the last. The accepted window row shows that `args` may be left out.
  const Case cases[] = {
      {R"({"kind":"invoke","name":"get_status","args":{},"token":")" + token + R"("})", true},
      {R"({"kind":"window","name":"minimize","token":")" + token + R"("})", true},
      {R"({"kind":"invoke","name":"get_status","args":{}})", false},
      {R"({"kind":"invoke","name":"get_status","args":{},"token":"guess"})", false},
      {R"({"kind":"invoke","name":"get_status","args":{},"token":null})", false},
      {R"({"kind":"invoke","name":"get_status","token":")" + token + R"(","token":")" + token + R"("})", false},
      {R"({"kind":"navigate","name":"x","token":")" + token + R"("})", false},
      {R"({"kind":"invoke","name":5,"token":")" + token + R"("})", false},
      {R"({"kind":"invoke","token":")" + token + R"("})", false},
      {R"(["invoke"])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_bridge_message(c.text, token).has_value(), c.ok) << c.text;

  const auto m = read_bridge_message(R"({"kind":"invoke","name":"connect","args":{"serverId":null,"n":1.5},"token":")" +
                                         token + R"("})",
                                     token);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, BridgeMessage::Kind::Invoke);
  EXPECT_EQ(m->name, "connect");
  // Compared as text, so the order of the keys, the null and the fraction must all come through
  // unchanged.
  EXPECT_EQ(json::write_compact(m->args), R"({"serverId":null,"n":1.5})");
  // Left-out arguments read as an empty object, not as null.
  const auto no_args = read_bridge_message(R"({"kind":"invoke","name":"x","token":")" + token + R"("})", token);
  ASSERT_TRUE(no_args);
  EXPECT_TRUE(no_args->args.is_object() && no_args->args.empty());
}

TEST(BridgeMessage, AnswersAndEvents) {
  EXPECT_EQ(write_bridge_answer(client::CallAnswer(json::OrderedJson{{"phase", "disconnected"}})),
            R"({"ok":true,"value":{"phase":"disconnected"}})");
  EXPECT_EQ(write_bridge_answer(client::CallAnswer(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(write_bridge_answer(std::unexpected(json::OrderedJson{{"code", nullptr}, {"message", "No"}})),
            R"({"ok":false,"error":{"code":null,"message":"No"}})");
  // An error may be a bare string as well as an object; both stand under `error` as they are.
  EXPECT_EQ(write_bridge_answer(std::unexpected(json::OrderedJson(command_not_found("nope")))),
            R"({"ok":false,"error":"Command nope not found"})");
  // Names and payloads reach the page as JSON literals, never as script text of their own.
  EXPECT_EQ(event_script("vpn-status\");alert(1);//", json::OrderedJson{{"a", "</script>"}}),
            R"(window.__TUNVEXOR_EVENT__ && window.__TUNVEXOR_EVENT__("vpn-status\");alert(1);//",{"a":"</script>"});)");
}

TEST(BridgeScript, CarriesTheTokenAndFreezesTheMarker) {
  const std::string token = make_bridge_token();
  EXPECT_EQ(token.size(), 32u);
  // Each call must make a new token, not hand out a stored one.
  EXPECT_NE(token, make_bridge_token());
  const std::string script = bridge_script(token);
  EXPECT_NE(script.find("\"" + token + "\""), std::string::npos);
  EXPECT_NE(script.find("handlers.tunvexor;"), std::string::npos);
  EXPECT_NE(script.find("Object.freeze"), std::string::npos);
  // The finished script may hold no '@' at all, so adding one to its text, even inside a script
  // comment, fails here.
  EXPECT_EQ(script.find('@'), std::string::npos);
}

TEST(StateRegistry, FirstRegistrationOfATypeWins) {
  StateRegistry registry;
  EXPECT_EQ(registry.get<int>(), nullptr);
  EXPECT_TRUE(registry.manage(std::make_shared<int>(1)));
  // The second int is dropped and the first stays, so the value read below is 1. The string has a
  // key of its own and is kept.
  EXPECT_FALSE(registry.manage(std::make_shared<int>(2)));
  EXPECT_TRUE(registry.manage(std::make_shared<std::string>("x")));
  EXPECT_EQ(*registry.get<int>(), 1);
  EXPECT_EQ(*registry.get<std::string>(), "x");
}

}  // namespace
}  // namespace tvx::shell
