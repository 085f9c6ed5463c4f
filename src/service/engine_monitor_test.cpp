/*
 * Checks how engine output is turned into state, from single rules up to a whole stream. The first
 * tests call the parsing and state functions directly with literal lines. The fixture tests then
 * add shared status, a tunnel backed by a model of the platform's filter engine, and captured
 * logs, to check generations and the fate of the rule set. The last test sends bytes through a
 * real pipe into `monitor_engine`.
 */
#include "service/engine_monitor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/filter_engine_model.hpp"

namespace tvx::service {
namespace {

// Each row gives the state and error before a line and what must hold after it. `connected` is not
// set beforehand, even in rows whose state is "connected", so `want_connected` shows whether the
// line itself raised the flag.
TEST(EngineLineRules, StateRulesFirstMatchWins) {
  struct Case {
    std::string state;
    std::optional<std::string> error;
    std::string line;
    std::string want_state;
    std::optional<std::string> want_error;
    bool want_connected;
  };
  // In the second row both markers occur and the completion rule wins because it is tested first,
  // not because of its place in the line. In the fourth, an adapter problem leaves error "x"
  // alone, since the state is already "connected". The last row shows that matching is
  // case-sensitive.
  const Case cases[] = {
      {"connecting", "auth_failed", "Initialization Sequence Completed", "connected", std::nullopt, true},
      {"connecting", std::nullopt, "AUTH_FAILED then Initialization Sequence Completed", "connected", std::nullopt, true},
      {"connecting", "failed", "AUTH: Received control message: AUTH_FAILED", "connecting", "auth_failed", false},
      {"connected", "x", "Cannot open TUN/TAP dev /dev/net/tun", "connected", "x", false},
      {"connecting", std::nullopt, "Cannot open TUN/TAP dev /dev/net/tun", "connecting", "no_adapter", false},
      {"connecting", std::nullopt, "There are no usable TAP-Windows adapter", "connecting", "no_adapter", false},
      {"connected", std::nullopt, "Restart pause, 5 second(s)", "connecting", std::nullopt, false},
      {"connected", std::nullopt, "SIGUSR1[soft,ping-restart] received", "connecting", std::nullopt, false},
      {"failed", std::nullopt, "SIGUSR1[soft]", "failed", std::nullopt, false},
      {"connecting", std::nullopt, "initialization sequence completed", "connecting", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EngineStatus s{.error = c.error, .state = c.state};
    apply_state_rules(s, c.line);
    EXPECT_EQ(s.state, c.want_state) << c.line;
    EXPECT_EQ(s.error, c.want_error) << c.line;
    EXPECT_EQ(s.connected, c.want_connected) << c.line;
  }
}

TEST(EngineLineRules, MessageIsTheFirst240ScalarValuesOfAnErrorLine) {
  EngineStatus s;
  apply_message_rule(s, "all is well");
  EXPECT_FALSE(s.message);
  // The keyword is searched in a lower-cased copy, while the message keeps the engine's own
  // spelling.
  apply_message_rule(s, "SIGTERM[hard,] received, process ExItInG");
  EXPECT_EQ(s.message, "SIGTERM[hard,] received, process ExItInG");
  std::string line = "Error ";
  for (int i = 0; i < 300; ++i) line += "\u00e9";  // two bytes each
  apply_message_rule(s, line);
  ASSERT_TRUE(s.message);
  // "Error " uses 6 of the 240 scalar values at one byte each; the other 234 are two-byte
  // characters, so 474 bytes remain. A limit counted in bytes would give 240.
  EXPECT_EQ(s.message->size(), 6 + 234 * 2);
  EXPECT_TRUE(line.starts_with(*s.message));
}

TEST(EngineLineRules, PushedDnsServers) {
  auto texts = [](std::string_view line) {
    std::vector<std::string> out;
    for (auto& a : pushed_dns_servers(line)) out.push_back(to_string(a));
    return out;
  };
  // Commas and single quotes both end a piece, so the closing quote does not become part of the
  // last address. Port 53 is added by the parser.
  EXPECT_EQ(texts("PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.8.0.1,route-gateway 10.8.0.1,"
                  "dhcp-option DNS fd00::1'"),
            (std::vector<std::string>{"10.8.0.1:53", "[fd00::1]:53"}));
  EXPECT_TRUE(texts("PUSH_REPLY,dhcp-option DNS 127.0.0.1,dhcp-option DNS 0.0.0.0,dhcp-option DNS ::1").empty());
  // The option must match "dhcp-option DNS " exactly: upper case and a tab in place of the space
  // both fail. The third address carries a zone suffix and is not accepted either.
  EXPECT_TRUE(texts("PUSH_REPLY,DHCP-OPTION DNS 10.0.0.1,dhcp-option DNS\t10.0.0.2,dhcp-option DNS fe80::1%eth0").empty());
  // Spaces around the address are trimmed, both the doubled one before it and the one before the
  // quote.
  EXPECT_EQ(texts("'PUSH_REPLY,dhcp-option DNS  10.0.0.3 '"), (std::vector<std::string>{"10.0.0.3:53"}));
}

TEST(EngineLineRules, AdapterAliasInBothDialects) {
  // Text may follow "] opened" in the Windows form, whereas the Linux form must fill the whole
  // line.
  EXPECT_EQ(windows_adapter_alias("TAP-WIN32 device [Local Area Connection 2] opened: \\\\.\\Global\\{X}.tap"),
            "Local Area Connection 2");
  EXPECT_EQ(windows_adapter_alias("wintun device [Tunvexor] opened"), "Tunvexor");
  EXPECT_EQ(windows_adapter_alias("TAP-WIN32 device [Tunvexor] opened"), "Tunvexor");
  // Refused for want of a driver word: the search is for " device [" with its leading space, which
  // this line lacks.
  EXPECT_EQ(windows_adapter_alias("device [] opened"), std::nullopt);
  EXPECT_EQ(windows_adapter_alias("TUN/TAP device tun0 opened"), std::nullopt);
  EXPECT_EQ(linux_adapter_alias("TUN/TAP device tun0 opened"), "tun0");
  // The fixed parts take 15 and 7 characters, and this line has exactly 22, so no name is left
  // between them.
  EXPECT_EQ(linux_adapter_alias("TUN/TAP device  opened"), std::nullopt);
  // Brackets have no meaning to the Linux rule and stay in the name.
  EXPECT_EQ(linux_adapter_alias("TUN/TAP device [x] opened"), "[x]");
  EXPECT_EQ(linux_adapter_alias("Cannot open TUN/TAP dev /dev/net/tun"), std::nullopt);
}

// Only the engine's own announcement names the adapter: the server's words (a pushed option, its
// certificate's name) stand behind a prefix of the engine's and never count.
TEST(EngineLineRules, ServerTextNeverNamesTheAdapter) {
  // `handle_engine_line` tries the Linux rule when the Windows one finds nothing, so each line
  // must be refused by both. "Opened utun" fails because the driver must be one word, and the last
  // line because of its leading space.
  for (std::string_view line : {
           "PUSH: Received control message: 'PUSH_REPLY,setenv-safe X TUN/TAP device eth0 opened,ping 10'",
           "PUSH: Received control message: 'PUSH_REPLY,setenv-safe X TUN/TAP device eth0 opened'",
           "PUSH: Received control message: 'PUSH_REPLY,echo TAP-WIN32 device [Ethernet] opened'",
           "PUSH: Received control message: 'PUSH_REPLY,echo x device [Ethernet] opened: y'",
           "VERIFY OK: depth=0, CN=TUN/TAP device eth0 opened",
           "[TUN/TAP device eth0 opened] Peer Connection Initiated with [AF_INET]10.0.0.1:1194",
           "Opened utun device [Local Area Connection 2] opened: more",
           " TUN/TAP device eth0 opened",
       }) {
    EXPECT_EQ(windows_adapter_alias(line), std::nullopt) << line;
    EXPECT_EQ(linux_adapter_alias(line), std::nullopt) << line;
  }
}

// `tunnel_dns` is null, so `monitor_engine` skips the system DNS steps here. `model` is declared
// before `shared` and so is destroyed after it, which matters because the tunnel holds a pointer
// to it.
struct MonitorFixture : ::testing::Test {
  platform::FilterEngineModel model;
  MonitorShared shared{std::make_shared<Guarded<EngineStatus>>(), std::make_shared<TunnelSlot>(),
                       std::make_shared<DnsUpstreams>(), nullptr, nullptr};
  std::vector<std::string> engine_log, service_log;

  void SetUp() override {
    // The one interface the model knows; a test that needs an unknown adapter uses another name.
    model.add_interface("tun0", 7);
    shared.engine_log = [this](std::string_view l) { engine_log.emplace_back(l); };
    auto t = shared.tunnel->lock();
    t->platform = &model;
    t->app_paths = [] { return std::vector<std::filesystem::path>{}; };
    t->log = [this](std::string_view l) { service_log.emplace_back(l); };
  }
  // The set a connect puts in place.
  void put_rule_set(bool kill_switch) {
    auto t = shared.tunnel->lock();
    report(*t, tunnel_event::Connect{{kill_switch, false}});
    // A failed ASSERT leaves this helper only; the calling test runs on.
    ASSERT_TRUE(t->rule_set);
  }
  bool has_rule_set() { return shared.tunnel->lock()->rule_set.has_value(); }
  // Call it only while a rule set is in place, as the optional is dereferenced unchecked.
  std::optional<std::string> permitted() { return shared.tunnel->lock()->rule_set->tunnel_alias; }
};

TEST_F(MonitorFixture, EndOfOutputTable) {
  struct Case {
    std::string state;
    bool connected;
    // Empty means that no rule set is put in place for the row.
    std::optional<bool> kill_switch;  // the rule set in place
    std::optional<std::string> error;
    bool set_stays;
    std::string want_state;
    std::string want_error;
  };
  // The set survives only where `connected` and the kill switch are both true. The third row has
  // the kill switch but no tunnel that was up, so its set goes; the last keeps its set although
  // its state is "connecting", because the flag decides. An error already present is kept, except
  // that a drop from "connected" writes "dropped".
  const Case cases[] = {
      {"connected", true, false, std::nullopt, false, "disconnected", "dropped"},
      {"connected", true, true, std::nullopt, true, "disconnected", "dropped"},
      {"connecting", false, true, std::nullopt, false, "failed", "failed"},
      {"connecting", false, std::nullopt, "auth_failed", false, "failed", "auth_failed"},
      {"connecting", true, true, "no_adapter", true, "failed", "no_adapter"},  // a set held from an earlier drop
  };
  for (const auto& c : cases) {
    // The tunnel is shared by the rows, and one that ends in `Dropped` would otherwise leave its
    // set to the next.
    report(*shared.tunnel->lock(), tunnel_event::Disconnect{});
    if (c.kill_switch) put_rule_set(*c.kill_switch);
    EngineStatus s{.error = c.error, .state = c.state, .connected = c.connected, .dns_active = true};
    settle_end_of_output(s, *shared.tunnel->lock());
    EXPECT_EQ(has_rule_set(), c.set_stays) << c.state;
    EXPECT_EQ(shared.tunnel->lock()->state, c.set_stays ? TunnelState::Dropped : TunnelState::None) << c.state;
    // `settle_end_of_output` clears the flag unless the tunnel ends up `Dropped`, so flag and rule
    // set stay or go together.
    EXPECT_EQ(s.connected, c.set_stays) << c.state;
    EXPECT_FALSE(s.dns_active);
    EXPECT_EQ(s.state, c.want_state);
    EXPECT_EQ(s.error, c.want_error);
  }
}

TEST_F(MonitorFixture, StaleGenerationOnlyLogs) {
  shared.status->lock()->generation = 5;
  put_rule_set(true);
  // Under the current generation these three lines would change the state, the upstream servers
  // and the permitted adapter in turn.
  handle_engine_line(shared, 4, "Initialization Sequence Completed");
  handle_engine_line(shared, 4, "PUSH_REPLY,dhcp-option DNS 10.8.0.1");
  handle_engine_line(shared, 4, "TUN/TAP device tun0 opened");
  EXPECT_EQ(engine_log.size(), 3u);
  EXPECT_EQ(shared.status->lock()->state, "");
  EXPECT_TRUE(shared.upstreams->list.empty());
  EXPECT_FALSE(permitted());
  // `Connecting` comes from the connect in `put_rule_set`; the stale completion line did not move
  // the tunnel on.
  EXPECT_EQ(shared.tunnel->lock()->state, TunnelState::Connecting);

  handle_engine_line(shared, 5, "TUN/TAP device tun0 opened");
  EXPECT_EQ(permitted(), "tun0");
  handle_engine_line(shared, 5, "TUN/TAP device tun9 opened");  // unknown to the platform
  // A count of one also shows that opening tun0 logged nothing.
  ASSERT_EQ(service_log.size(), 1u);
  EXPECT_TRUE(service_log[0].starts_with("firewall: ")) << service_log[0];
}

TEST_F(MonitorFixture, ReadsThePipeToTheEndThroughInvalidUtf8) {
  shared.status->lock()->generation = 1;
  shared.status->lock()->state = "connecting";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Covers an invalid byte, a CR LF ending and a last piece without a line feed.
  std::string output = "bad \xff byte\r\nPUSH_REPLY,dhcp-option DNS 10.8.0.1\nInitialization Sequence Completed\nlast";
  // The text is small enough for the pipe's buffer, so it can be written before anyone reads. The
  // write end must be closed afterwards, or the monitor would wait for more and `block_on` would
  // not return.
  ASSERT_EQ(::write(fds[1], output.data(), output.size()), static_cast<ssize_t>(output.size()));
  ::close(fds[1]);
  async::Runtime rt(1);
  // `UniqueFd` takes over the read end, so the test closes just the write end itself.
  rt.block_on(monitor_engine(UniqueFd(fds[0]), true, 1, shared));
  EXPECT_EQ(engine_log, (std::vector<std::string>{"bad \ufffd byte", "PUSH_REPLY,dhcp-option DNS 10.8.0.1",
                                                  "Initialization Sequence Completed", "last"}));
  auto s = shared.status->copy();
  EXPECT_EQ(s.state, "disconnected");  // connected, then the output ended
  EXPECT_EQ(s.error, "dropped");
  // The end of the output leaves the learned servers in place.
  EXPECT_EQ(shared.upstreams->list.size(), 1u);

  // The standard-error monitor leaves the end to the other one.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  // Set by hand because the first run left "disconnected"; the generation is still 1, so a wrongly
  // settled end would show.
  shared.status->lock()->state = "connected";
  rt.block_on(monitor_engine(UniqueFd(fds[0]), false, 1, shared));
  EXPECT_EQ(shared.status->lock()->state, "connected");
}

}  // namespace
}  // namespace tvx::service
