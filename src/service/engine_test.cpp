/*
 * Tests the engine's texts and its life from connect to disconnect. Pure functions are checked
 * against literal results; the fixture then runs a real shell script in the engine's place, over a
 * firewall model, and can steer it through files in the work folder. A typical test writes the
 * script, calls connect, polls the status with wait_state and ends with handle_disconnect, after
 * which the login file must be gone.
 */
#include "service/engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/filter_engine_model.hpp"
#include "service/engine_setup_testing.hpp"

namespace tvx::service {
namespace {

namespace fs = std::filesystem;

TEST(EngineText, ArgumentsAndConfigurationInBothDialects) {
  auto args = engine_arguments("Tunvexor_exit_4242_7");
  ASSERT_EQ(args.size(), 16u);
  EXPECT_EQ(args[6], "--service");
  EXPECT_EQ(args[7], "Tunvexor_exit_4242_7");
  EXPECT_EQ(args[8], "0");
  // The Linux form has no "--service" and neither of its two values, so 16 arguments become 13.
  EXPECT_EQ(linux_engine_arguments(args),
            (std::vector<std::string>{"--config", "conn.ovpn", "--auth-user-pass", "auth.txt", "--auth-retry", "none",
                                      "--suppress-timestamps", "--verb", "3", "--disable-dco", "--status",
                                      "status.txt", "1"}));
  EXPECT_EQ(conn_ovpn_text("remote a 1\n", true),
            "remote a 1\npull-filter ignore \"dhcp-option DNS\"\ndhcp-option DNS 127.0.0.53\n");
  EXPECT_EQ(conn_ovpn_text("remote a 1\n", false), "remote a 1\nblock-outside-dns\n");
  EXPECT_EQ(linux_conn_ovpn("block-outside-dns\nremote a 1\nblock-outside-dns\n"), "remote a 1\n");
}

TEST(TrafficCounters, Table) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
  };
  // `want` is {rx, tx}. What the engine writes to the TUN device came in from the server, so write
  // bytes 3400 is rx and read bytes 1200 is tx. Both counters must be present, and
  // 18446744073709551616 is refused as one above the largest 64-bit value.
  const Case cases[] = {
      {"OpenVPN STATISTICS\nTUN/TAP read bytes,1200\nTUN/TAP write bytes,3400\nEND\n", std::pair{3400, 1200}},
      {"TUN/TAP write bytes, +5 \r\nTUN/TAP read bytes,\t6\r\n", std::pair{5, 6}},
      {"TUN/TAP read bytes,1200\n", std::nullopt},
      {"TUN/TAP read bytes,1\nTUN/TAP write bytes,34x\n", std::nullopt},
      {"TUN/TAP read bytes,1\nTUN/TAP write bytes,3\nTUN/TAP write bytes,\n", std::nullopt},  // the last decides
      {"TUN/TAP read bytes,1\nTUN/TAP write bytes,18446744073709551616\n", std::nullopt},
      {"TUN/TAP read bytes,1\nTUN/TAP write bytes,2\xff\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_traffic_counters(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->rx, c.want->first);
      EXPECT_EQ(got->tx, c.want->second);
    }
  }
}

// The service state over the firewall model, with a scripted engine in a folder of the test's own.
struct EngineFixture : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("tvx-engine-" + std::to_string(::getpid()));
  fs::path work = dir / "work";
  fs::path script = dir / "openvpn";
  platform::FilterEngineModel model;
  async::Runtime rt{2};
  std::vector<std::string> log;
  std::mutex log_mutex;
  std::unique_ptr<ServiceContext> ctx;

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(work);
    EngineSetup s = scripted_engine_setup(model, script, work);
    s.log = [this](std::string_view m) {
      // The runtime has threads of its own, so `log` is filled under a lock.
      std::lock_guard l(log_mutex);
      log.emplace_back(m);
    };
    ctx = std::make_unique<ServiceContext>(rt.executor(), std::move(s));
  }
  void TearDown() override {
    // The context goes before the folder its engine works in.
    ctx.reset();
    fs::remove_all(dir);
  }
  void write_engine(const std::string& body) {
    // The stream is a temporary, closed at the end of this statement; Linux refuses to execute a
    // file still open for writing.
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  protocol::Reply connect(bool kill_switch, std::string config = "remote 192.0.2.1 1194\n", std::string user = "u") {
    return rt.block_on(start_engine(*ctx, protocol::Connect{config, user, "p", kill_switch, false}));
  }
  protocol::Reply wait_state(std::string_view state) {
    // At most 300 waits of 10 ms, about 3 s. After that the latest reply is returned as it is, so
    // the caller's check fails with the real state.
    for (int i = 0; i < 300; ++i) {
      auto r = build_status_reply(*ctx);
      if (r.state == state) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return build_status_reply(*ctx);
  }
};

TEST_F(EngineFixture, ConnectedEngineReportsCountersAndStopDeletesItsFiles) {
  // The engine connects only once the test has read the connect reply.
  write_engine(
      "printf 'TUN/TAP read bytes,1200\\nTUN/TAP write bytes,3400\\n' > status.txt\n"
      "while [ ! -e go ]; do sleep 0.01; done\n"
      "echo 'Initialization Sequence Completed'\n"
      "trap 'exit 0' TERM; while :; do sleep 0.05; done");
  auto r = connect(true);
  EXPECT_EQ(r.state, "connecting");
  EXPECT_TRUE(r.kill_switch);
  EXPECT_FALSE(r.blocked);
  EXPECT_EQ(fs::status(work / "auth.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream conn(work / "conn.ovpn");
  std::string conn_text((std::istreambuf_iterator<char>(conn)), {});
  EXPECT_EQ(conn_text, "remote 192.0.2.1 1194\n");  // block-outside-dns is left out here
  // This file ends the script's wait loop, and only then does it print the line that makes the
  // state connected.
  std::ofstream(work / "go").flush();
  r = wait_state("connected");
  ASSERT_EQ(r.state, "connected");
  EXPECT_EQ(r.rx, 3400u);
  EXPECT_EQ(r.tx, 1200u);

  rt.block_on(handle_disconnect(*ctx));
  r = build_status_reply(*ctx);
  EXPECT_EQ(r.state, "disconnected");
  EXPECT_FALSE(r.ipv6_guard);
  for (auto f : {"auth.txt", "conn.ovpn", "status.txt"}) EXPECT_FALSE(fs::exists(work / f)) << f;
}

TEST_F(EngineFixture, EngineThatIgnoresItsExitEventIsTerminated) {
  // The script ignores TERM, so the stop has to sit out the fixture's whole stop_wait of 300 ms
  // before it ends the engine by force.
  write_engine("trap '' TERM; echo 'Initialization Sequence Completed'; while :; do sleep 0.05; done");
  connect(false);
  ASSERT_EQ(wait_state("connected").state, "connected");
  auto started = std::chrono::steady_clock::now();
  rt.block_on(handle_disconnect(*ctx));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(work / "auth.txt"));
  // Read from a fresh setup, since the fixture shortens its own to 300 ms.
  EXPECT_EQ(EngineSetup{}.stop_wait, std::chrono::seconds(8));
}

TEST_F(EngineFixture, EngineEndingByItselfKeepsItsFilesUntilTheNextStop) {
  write_engine("echo 'AUTH: Received control message: AUTH_FAILED'; echo 'Exiting due to fatal error'");
  connect(true);
  // The AUTH_FAILED line gives the error code, the line after it the message.
  auto r = wait_state("failed");
  EXPECT_EQ(r.error, "auth_failed");
  EXPECT_EQ(r.message, "Exiting due to fatal error");
  EXPECT_FALSE(r.ipv6_guard);  // never connected: the set went with the output
  EXPECT_TRUE(fs::exists(work / "auth.txt"));
  rt.block_on(handle_disconnect(*ctx));
  EXPECT_FALSE(fs::exists(work / "auth.txt"));
}

TEST_F(EngineFixture, RefusalsKeepTheRuleSetAndLeaveNoLogin) {
  write_engine("exit 0");
  // There is no remote line, so the connect is refused; the rule set stays in place all the same
  // and, with the kill switch on, keeps traffic blocked.
  auto r = connect(true, "route 1.2.3.4\n");
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.error, "bad_config");
  EXPECT_EQ(r.message, "config has no server address");
  EXPECT_TRUE(r.ipv6_guard);
  EXPECT_TRUE(r.blocked);
  r = connect(true, "remote a 1\n", "u\r");
  EXPECT_EQ(r.message, "bad login");
  // The script still exists, so the search finds it, but without an execute bit it cannot be
  // started.
  fs::permissions(script, fs::perms::owner_read);
  r = connect(true);
  EXPECT_EQ(r.error, "engine_missing");
  EXPECT_TRUE(r.message->starts_with("cannot start VPN engine: ")) << *r.message;
  EXPECT_FALSE(fs::exists(work / "auth.txt"));  // no login left behind by a failed start
  fs::remove(script);
  r = connect(true);
  EXPECT_EQ(r.message, "VPN engine is not installed");
  // A second connect with the same flags kept the one set.
  EXPECT_EQ(model.sessions().size(), 1u);
}

TEST_F(EngineFixture, ProtectTable) {
  struct Case {
    std::optional<bool> set;  // kill switch of the rule set in place
    std::string state;
    bool connected;
    TunnelState tunnel;  // where the reports of that history left the tunnel
    bool requested;
    std::optional<bool> want;  // kill switch of the set afterwards
  };
  using enum TunnelState;
  const Case cases[] = {
      {std::nullopt, "disconnected", false, None, true, std::nullopt},
      {std::nullopt, "connecting", false, Connecting, true, true},  // its connect could build no set
      {std::nullopt, "failed", true, Connecting, false, false},     // a connect refused after a tunnel was up
      {true, "disconnected", true, Dropped, true, true},
      {true, "disconnected", true, Dropped, false, false},  // the held kill switch turned off
      {false, "connected", true, Connected, true, true},
      {false, "failed", false, Connecting, false, false},  // a refused connect keeps its set
  };
  for (const auto& c : cases) {
    {
      auto t = ctx->tunnel->lock();
      // Comes before the row's own set and state are put in, so the report cannot disturb them.
      report(*t, tunnel_event::Disconnect{});
      // block_ads is true here so that the check further down can see it survive a rebuild.
      if (c.set) t->rule_set = std::move(*apply_firewall(model, *c.set, true, {}));
      t->state = c.tunnel;
    }
    {
      auto s = ctx->status->lock();
      s->state = c.state;
      s->connected = c.connected;
    }
    auto sessions = model.sessions().size();
    auto r = rt.block_on(handle_protect(*ctx, c.requested));
    EXPECT_EQ(r.ipv6_guard, c.want.has_value()) << c.state;
    EXPECT_EQ(r.kill_switch, c.want.value_or(false)) << c.state;
    bool rebuilt = model.sessions().size() != sessions;
    // A new session is expected only where a set is wanted and its kill switch differs from the
    // one in place: none to true and true to false rebuild, false to false does not.
    EXPECT_EQ(rebuilt, c.want.has_value() && c.want != c.set) << c.state;
    if (c.set && c.want) {
      EXPECT_TRUE(ctx->tunnel->lock()->rule_set->block_ads);  // carried over
    }
    // Blocked means the kill switch is on while no tunnel is up or coming up, as in the fourth
    // row.
    EXPECT_EQ(r.blocked, r.kill_switch && c.state != "connected" && c.state != "connecting");
  }
}

}  // namespace
}  // namespace tvx::service
