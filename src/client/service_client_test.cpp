/*
 * Runs the pipe client against FakeService, a scripted service on a real Unix socket, and checks
 * the bytes sent, the replies accepted and the failures reported. always() builds a script that
 * gives every request the same reply, and fake.pipe() tells the client where to connect; tests
 * shorten limits, swap the pause or change the expected user on that copy before the call.
 * Afterwards they compare what the fake recorded. BusyPipe keeps the listener from accepting so
 * that the retry loop can be observed, while the reply readers are also tested directly, without a
 * socket.
 */
#include "client/service_client.hpp"

#include <gtest/gtest.h>

#include "base/unix_address.hpp"
#include "client/fake_service_testing.hpp"

namespace tvx::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeService;
using testing::status_reply;

// The reply is captured by value because the script is called long after this function has
// returned.
FakeService::Script always(FakeReply reply) {
  return [reply](const std::string&, std::size_t) { return reply; };
}

// Shorthand for a reply of these bytes with every other FakeReply setting at its default.
FakeService::Script always(std::string bytes) { return always(FakeReply{.bytes = std::move(bytes)}); }

TEST(ServiceClient, RequestIsOneCompactLineWithSortedKeysOnItsOwnConnection) {
  FakeService fake(always(status_reply("disconnected")));
  fake.start();
  // The configuration holds line breaks and the password a quote; both must come out escaped, or
  // the request would no longer be one line.
  protocol::Connect connect{.config = "client\nremote h 80 udp\n", .username = "u", .password = "p\"w",
                            .kill_switch = false, .block_ads = true};
  ASSERT_TRUE(send_service_request(connect, fake.pipe()));
  send_protect(true, fake.pipe());
  ASSERT_TRUE(query_service_state(fake.pipe()));
  ASSERT_TRUE(request_update(fake.pipe()));

  // The keys are in alphabetical order, not in the order of the struct's fields: "block_ads" comes
  // first although it is set last.
  EXPECT_EQ(fake.requests(),
            (std::vector<std::string>{
                R"({"block_ads":true,"cmd":"connect","config":"client\nremote h 80 udp\n","kill_switch":false,"password":"p\"w","username":"u"})",
                R"({"cmd":"protect","kill_switch":true})", R"({"cmd":"status"})", R"({"cmd":"update"})"}));
  // Four calls make four connections, so none is reused.
  EXPECT_EQ(fake.connections(), 4U);
}

TEST(ServiceClient, RequestThatIsNotUtf8IsNotSent) {
  FakeService fake(always(status_reply("disconnected")));
  fake.start();
  // The byte FF never occurs in UTF-8, so the request fails while it is being encoded, and the
  // fake must see no connection at all.
  auto reply = send_service_request(protocol::Connect{.password = "\xFF"}, fake.pipe());
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("cannot write the request"), std::string::npos) << reply.error();
  EXPECT_EQ(fake.connections(), 0U);
}

// How the byte stream of a reply is read, and which streams are no reply at all.
TEST(ServiceClient, ReplyStreams) {
  const std::string ok = status_reply("connected");
  struct Case {
    const char* name;
    FakeReply reply;
    bool parses;
    // A piece of the expected failure text, looked at only when no reply comes back.
    const char* error_part;
  };
  // A reset counts as the end of the stream, so it does no harm after a whole reply; without one
  // the empty text reaches the parser and is "not JSON". White space around the value may be
  // Unicode, here a no-break space and an ideographic space. In the invalid case C3 announces a
  // second byte that 28 cannot be.
  const Case cases[] = {
      {"plain", {.bytes = ok}, true, ""},
      {"blank lines around", {.bytes = "\n\r\n  " + ok + "\n\n"}, true, ""},
      {"unicode white space around", {.bytes = "\xC2\xA0" + ok + "\xE3\x80\x80"}, true, ""},
      {"in small pieces", {.bytes = ok, .piece = 3}, true, ""},
      {"reset after the reply", {.bytes = ok, .reset = true}, true, ""},
      {"closed without a reply", {}, false, "not JSON"},
      {"reset without a reply", {.reset = true}, false, "not JSON"},
      {"only white space", {.bytes = " \n"}, false, "not JSON"},
      {"invalid UTF-8", {.bytes = "{\"state\":\"\xC3\x28\"}\n"}, false, "not valid UTF-8"},
      {"two values", {.bytes = ok + ok}, false, "not JSON"},
      {"cut short", {.bytes = ok.substr(0, 20)}, false, "not JSON"},
      {"duplicate key", {.bytes = "{\"state\":\"a\",\"state\":\"b\"}"}, false, "not JSON"},
  };
  for (const auto& c : cases) {
    FakeService fake(always(c.reply));
    fake.start();
    auto reply = send_service_request(protocol::Status{}, fake.pipe());
    EXPECT_EQ(reply.has_value(), c.parses) << c.name;
    if (reply) {
      EXPECT_EQ(reply->state, "connected") << c.name;
    } else {
      EXPECT_NE(reply.error().find(c.error_part), std::string::npos) << c.name << ": " << reply.error();
    }
  }
}

TEST(ServiceClient, ReplyLongerThanTheLimitIsRefused) {
  // Valid JSON of 5004 bytes, so against a limit of 4096 only its length can be the reason for the
  // refusal.
  FakeService fake(always("[\"" + std::string(5000, 'a') + "\"]"));
  fake.start();
  auto pipe = fake.pipe();
  pipe.reply_limit = 4096;
  auto reply = send_service_request(protocol::Status{}, pipe);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("longer than 4096"), std::string::npos) << reply.error();
}

TEST(ServiceClient, NoListenerFailsAtOnceWithoutRetry) {
  int pauses = 0;
  ServicePipe pipe;
  // The process id keeps test runs going on side by side from sharing a path.
  pipe.path = "/tmp/tvx-no-such-service-" + std::to_string(::getpid());
  // The pause runs after each busy attempt, so a count of zero shows that the failure was not
  // taken for a full backlog.
  pipe.pause = [&](std::chrono::milliseconds) { ++pauses; };
  auto reply = send_service_request(protocol::Status{}, pipe);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("No such file or directory (errno 2)"), std::string::npos) << reply.error();
  EXPECT_EQ(pauses, 0);

  // The same failure through the other entry points: the queries give none, send_protect swallows
  // it, and request_update passes the text on unchanged.
  EXPECT_FALSE(query_service_state(pipe));
  EXPECT_FALSE(query_protection_status(pipe));
  EXPECT_FALSE(query_traffic(pipe));
  send_protect(false, pipe);
  EXPECT_EQ(request_update(pipe).error(), reply.error());
  EXPECT_EQ(pauses, 0);
}

// A path that cannot be a socket's address fails before any connect, and is not retried.
TEST(ServiceClient, UnusablePathIsNamedInTheFailure) {
  // The second path has 205 characters, more than the 108 bytes a Unix socket address holds on
  // Linux. The empty path is refused under the same text.
  for (const std::string& path : {std::string(), "/tmp/" + std::string(200, 'p')}) {
    int pauses = 0;
    ServicePipe pipe;
    pipe.path = path;
    pipe.pause = [&](std::chrono::milliseconds) { ++pauses; };
    auto reply = send_service_request(protocol::Status{}, pipe);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "pipe path too long: " + path);
    EXPECT_EQ(pauses, 0);
  }
}

// A listener that never accepts, its backlog filled by other clients: the pipe is busy.
class BusyPipe : public ::testing::Test {
 protected:
  // Connects until the kernel answers EAGAIN, which shows the backlog is full. 64 only bounds the
  // loop; the number that fits depends on the listener.
  void SetUp() override {
    for (int i = 0; i < 64; ++i) {
      UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (::connect(fd.get(), address_->get(), address_->len) != 0) {
        // Any other errno means that the setup itself failed, not that the pipe is busy.
        ASSERT_EQ(errno, EAGAIN);
        return;
      }
      // Kept open by the fixture, so that a test decides when these clients leave.
      fillers_.push_back(std::move(fd));
    }
    FAIL() << "the backlog never filled";
  }
  // The order of these members matters: address_ is built from fake_.path(), so fake_ must come
  // first. The fake is not started here, so nobody accepts and the connections pile up.
  FakeService fake_{always(status_reply("connecting")), 0};
  std::expected<UnixAddress, std::string> address_ = unix_path_address(fake_.path());
  std::vector<UniqueFd> fillers_;
};

TEST_F(BusyPipe, TwentyAttemptsEachFollowedByThePause) {
  std::vector<std::chrono::milliseconds> pauses;
  auto pipe = fake_.pipe();
  // Records the pause without sleeping, which spares the test the full second that 20 pauses of 50
  // ms would take.
  pipe.pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  pipe.busy_pause = 50ms;
  auto reply = send_service_request(protocol::Status{}, pipe);
  ASSERT_FALSE(reply);
  // The system's text for EAGAIN: the last attempt's failure is reported, not the general text
  // open_pipe starts with.
  EXPECT_NE(reply.error().find("Resource temporarily unavailable"), std::string::npos) << reply.error();
  // Twenty entries for twenty attempts, so the last attempt is followed by a pause as well.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(20, 50ms));
}

TEST_F(BusyPipe, FreedWithinTheBudgetSucceeds) {
  int pauses = 0;
  auto pipe = fake_.pipe();
  // The third pause empties the queue and starts the service. The real sleep of 5 ms gives the
  // fake time to accept before the next attempt.
  pipe.pause = [&](std::chrono::milliseconds) {
    if (++pauses == 3) {
      fillers_.clear();  // they leave; the service starts accepting
      fake_.start();
    }
    std::this_thread::sleep_for(5ms);
  };
  auto state = query_service_state(pipe);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, "connecting");
  // The first three attempts meet a full backlog, hence at least 3 pauses. Success on attempt k
  // follows k - 1 pauses, so 20 would mean that the budget ran out.
  EXPECT_GE(pauses, 3);
  EXPECT_LT(pauses, 20);
}

TEST(ServiceClient, PeerThatIsNotTheServiceGetsNoByte) {
  FakeService fake(always(status_reply("disconnected")));
  fake.start();
  auto pipe = fake.pipe();
  pipe.service_uid = ::getuid() + 4242;  // the fake runs as the test's user
  auto reply = send_service_request(protocol::Connect{.password = "secret"}, pipe);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("is held by user " + std::to_string(::getuid()) + ", not by the service"),
            std::string::npos)
      << reply.error();
  // The fake saw the connection end without a byte.
  for (int i = 0; i < 500 && fake.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fake.requests(), std::vector<std::string>{""});
}

TEST(ServiceClient, SilentServiceTimesOut) {
  // The reply is held for 30 s against a limit of 100 ms, so only the deadline can end the
  // exchange early.
  FakeService fake(always(FakeReply{.bytes = status_reply("connected"), .hold = 30s}));
  fake.start();
  auto pipe = fake.pipe();
  pipe.query_limit = 100ms;
  auto reply = send_service_request(protocol::Status{}, pipe);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "the service did not answer in time");
}

// Each kind of request waits as long as its own limit allows: a connect and an update take long,
// every other request is a query. The answer comes late; only the kind's own limit is long.
TEST(ServiceClient, EachKindOfRequestWaitsForItsOwnLimit) {
  using Limit = std::chrono::milliseconds ServicePipe::*;
  // Pairs each kind of request with the ServicePipe field that should bound it, as a pointer to
  // member, so one loop can set that field.
  const std::pair<protocol::Request, Limit> cases[] = {
      {protocol::Ping{}, &ServicePipe::query_limit},       {protocol::Status{}, &ServicePipe::query_limit},
      {protocol::Disconnect{}, &ServicePipe::query_limit}, {protocol::Connect{}, &ServicePipe::connect_limit},
      {protocol::Protect{}, &ServicePipe::query_limit},    {protocol::Update{}, &ServicePipe::update_limit},
  };
  FakeService fake(always(FakeReply{.bytes = status_reply("connected"), .hold = 300ms}));
  fake.start();
  for (const auto& [request, own] : cases) {
    // Puts the request's JSON into any failure message, which shows the kind that broke.
    SCOPED_TRACE(*protocol::write_request(request));
    auto pipe = fake.pipe();
    // All three limits drop to 1 ms and only the expected one goes back to 30 s. The answer takes
    // 300 ms, so if limit_for picked another field, the exchange would time out.
    pipe.query_limit = pipe.connect_limit = pipe.update_limit = 1ms;
    pipe.*own = 30s;
    auto reply = exchange_with_service(request, pipe);
    EXPECT_TRUE(reply) << reply.error().text;
  }
}

TEST(ServiceClient, StatusReaders) {
  struct Case {
    const char* reply;
    ServiceState state;
    ProtectionStatus protection;
    std::optional<TrafficCounters> traffic;
  };
  // A field of the wrong type reads as missing: state 1 gives an empty text, "yes" and 1 are no
  // flags, and 12.0 and -3 are no counts. 18446744073709551615 is the largest 64-bit value and is
  // kept; one more is dropped, and the valid tx is lost with it. JSON that is no object still
  // parses, with everything at its default.
  const Case cases[] = {
      {R"({"ok":true,"state":"connected","error":null,"message":null,"rx":10,"tx":20,"blocked":false,"kill_switch":true,"ipv6_guard":true,"block_ads":true,"ads_blocked":7})",
       {"connected", std::nullopt, std::nullopt},
       {.kill_switch = true, .ipv6_guard = true, .block_ads = true, .ads_blocked = 7},
       TrafficCounters{10, 20}},
      {R"({"state":"connecting","error":"auth_failed","message":"AUTH_FAILED"})",
       {"connecting", "auth_failed", "AUTH_FAILED"}, {}, std::nullopt},
      {R"({"state":1,"error":false,"message":["m"],"blocked":"yes","ads_blocked":12.0,"rx":10})", {}, {}, std::nullopt},
      {R"({"state":"connected","rx":-1,"tx":5,"blocked":true,"ads_blocked":-3})", {"connected"}, {.blocked = true},
       std::nullopt},
      {R"({"rx":1.5,"tx":5,"kill_switch":1})", {}, {}, std::nullopt},
      {R"({"rx":18446744073709551615,"tx":0,"ads_blocked":18446744073709551615})", {}, {.ads_blocked = UINT64_MAX},
       TrafficCounters{UINT64_MAX, 0}},
      {R"({"rx":18446744073709551616,"tx":0})", {}, {}, std::nullopt},
      {R"(["connected",true])", {}, {}, std::nullopt},
      {R"("connected")", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto reply = protocol::parse_reply(c.reply);
    ASSERT_TRUE(reply) << c.reply;
    auto state = service_state_from(*reply);
    // ServiceState has no equality operator, so its fields are compared one by one, unlike the two
    // values below.
    EXPECT_EQ(state.state, c.state.state) << c.reply;
    EXPECT_EQ(state.error, c.state.error) << c.reply;
    EXPECT_EQ(state.message, c.state.message) << c.reply;
    EXPECT_EQ(protection_status_from(*reply), c.protection) << c.reply;
    EXPECT_EQ(traffic_from(*reply), c.traffic) << c.reply;
  }
}

TEST(ServiceClient, QueriesOverThePipe) {
  FakeService fake(always(R"({"state":"connected","rx":3,"tx":4,"blocked":true,"ads_blocked":2})"));
  fake.start();
  EXPECT_EQ(query_service_state(fake.pipe())->state, "connected");
  EXPECT_EQ(query_protection_status(fake.pipe()), (ProtectionStatus{.blocked = true, .ads_blocked = 2}));
  EXPECT_EQ(query_traffic(fake.pipe()), (TrafficCounters{3, 4}));
  // Each query sends a status request of its own; no reply is shared between them.
  EXPECT_EQ(fake.commands(), (std::vector<std::string>{"status", "status", "status"}));
}

TEST(ServiceClient, UpdateReplies) {
  struct Case {
    const char* reply;
    std::expected<std::string, std::string> result;
  };
  // Only the boolean true counts as success, so the text "true" ends as an error despite its
  // message. An empty error is passed on as it is, while the number 7 counts as none and gives
  // "update_failed".
  const Case cases[] = {
      {R"({"ok":true,"state":"disconnected","message":"1.2.0"})", "1.2.0"},
      {R"({"ok":true,"state":"disconnected","message":null})", ""},
      {R"({"ok":true})", ""},
      {R"({"ok":false,"error":"no_update","message":null})", std::unexpected("no_update")},
      {R"({"ok":false,"error":""})", std::unexpected("")},
      {R"({"ok":false,"error":7})", std::unexpected("update_failed")},
      {R"({"ok":"true","message":"1.2.0"})", std::unexpected("update_failed")},
      {R"([true])", std::unexpected("update_failed")},
  };
  for (const auto& c : cases) {
    FakeService fake(always(c.reply));
    fake.start();
    EXPECT_EQ(request_update(fake.pipe()), c.result) << c.reply;
  }
}

TEST(ServiceClient, ProtectionStatusJson) {
  // Flags that are off are still written as false; only the two optional ones can be left out.
  EXPECT_EQ(json::write_compact(protection_status_json({.kill_switch = true, .ads_blocked = 5})),
            R"({"blocked":false,"killSwitch":true,"ipv6Guard":false,"blockAds":false,"adsBlocked":5})");
  // Having a value, not being true, decides whether an optional flag is written: alwaysOn appears
  // although it is false.
  EXPECT_EQ(json::write_compact(protection_status_json({.always_on = false, .lockdown = true})),
            R"({"blocked":false,"killSwitch":false,"ipv6Guard":false,"blockAds":false,"adsBlocked":0,"alwaysOn":false,"lockdown":true})");
}

}  // namespace
}  // namespace tvx::client
