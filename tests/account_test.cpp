// The account flow against the fake HTTPS backend: creation, sync, "not found", failures that
// must leave the settings file alone, the end of a plan while connected, and overlapping flows.
#include "client/account.hpp"

#include <cctype>
#include <set>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "support/fake_backend.hpp"

namespace tvx::client {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::FakeBackend;
using tvx::testing::read_text;

constexpr const char* kNumber = "1111222233334444";
// The number a link stores while a sync for kNumber is still waiting.
constexpr const char* kLinked = "5555666677778888";

// The backend's answer to an account read. extra goes in just before the closing brace, so it has
// to start with a comma, as in ,"deviceLimit":true.
std::string account_body(bool premium, std::uint64_t until, std::string_view extra = "") {
  return std::string(R"({"number":")") + kNumber + R"(","premium":)" + (premium ? "true" : "false") +
         R"(,"premiumUntil":)" + std::to_string(until) + std::string(extra) + "}";
}

// One application state on a fresh data folder, its backend and the VPN control the flow calls.
struct Fixture {
  tvx::testing::TempDir dir;
  FakeBackend backend;
  // Handed to the flow by reference, as is the state, so both must outlive every flow made from
  // this fixture.
  asio::thread_pool pool{4};
  async::Runtime runtime{2};
  std::shared_ptr<AppState> state;
  std::vector<VpnStatus> events;
  // Atomic because the disconnect may run on a runtime thread while the test reads the count on
  // its own.
  std::atomic<int> disconnects{0};

  // The timeout is a parameter so that a test can make a slow answer fail quickly. The state
  // starts with a device id and one device but without an account number.
  explicit Fixture(std::chrono::milliseconds timeout = 5s) {
    http::ClientOptions o = backend_client_options(backend.ca_file());
    o.timeout = timeout;
    state = load_app_state(std::make_shared<http::Client>(o), {dir.path(), dir / "protect.key"});
    auto c = state->config.lock();
    c->api_base = backend.base();
    c->device_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    c->devices = {{"d1", "Laptop", "windows", 1700000000, true}};
    (void)save_config(*c, state->settings_files);
  }
  // Waits for work still in the pool while the state and the other members are alive; they are
  // destroyed after this body.
  ~Fixture() { pool.join(); }

  // A flow whose VPN control is faked: the disconnect counts itself and resets the status, and
  // status events are collected. Both callbacks hold this fixture's address.
  AccountFlow flow() {
    return AccountFlow{*state, pool,
                       [this]() -> async::Task<VpnStatus> {
                         // The status stored and the one returned are the same idle status. The
                         // plan's end puts its notice only on a status that matches, so the two
                         // must agree.
                         ++disconnects;
                         *state->status.lock() = VpnStatus{};
                         co_return VpnStatus{};
                       },
                       [this](const VpnStatus& s) { events.push_back(s); }};
  }
  // Runs one sync to its end on the calling thread. The flow is a named local so that it lives as
  // long as the run.
  AccountView sync() {
    auto f = flow();
    return runtime.block_on(run_account_sync(f));
  }
  // Sets the phase alone; there is no tunnel behind it.
  void connect() { state->status.lock()->phase = VpnPhase::connected; }
  // Stores an account with an hour of premium left and a login, in memory and on disk, so that a
  // failed sync has something to preserve.
  void store_number(const char* number) {
    auto c = state->config.lock();
    c->account_number = number;
    c->premium_until = unix_now() + 3600;
    c->vpn = VpnLogin{"user", "secret", "psk", unix_now() + 3600};
    (void)save_config(*c, state->settings_files);
  }
  std::string file() { return read_text(state->settings_files.config); }
};

TEST(AccountSync, FirstStartOfflineThenOnline) {
  Fixture f;
  f.state->config.lock()->api_base = "https://127.0.0.1:" + std::to_string(test::closed_port()) + "/";
  // The creation of an account fails, and the view is built from the stored settings: no number,
  // the fixture's device, and a limit of 3 devices that no answer has set.
  AccountView offline = f.sync();
  EXPECT_EQ(json::write_compact(account_view_json(offline)),
            R"({"number":null,"premium":false,"premiumUntil":null,"online":false,"deviceLimit":false,"maxDevices":3,)"
            R"("devices":[{"id":"d1","name":"Laptop","platform":"windows","lastSeen":1700000000,"current":true}],)"
            R"("assistant":false})");
  EXPECT_FALSE(f.state->config.lock()->account_number);

  f.state->config.lock()->api_base = f.backend.base();
  const std::uint64_t until = unix_now() + 86400;
  f.backend.on("POST", "/v1/accounts", {.body = std::string(R"({"number":")") + kNumber + R"("})"});
  f.backend.on("GET", "/v1/account",
               {.body = account_body(true, until, R"(,"vpn":{"username":"u","password":"p"},"maxDevices":5)")});
  // The same state now reaches the backend: the sync creates an account and reads it at once.
  AccountView online = f.sync();
  EXPECT_EQ(online.number, kNumber);
  EXPECT_TRUE(online.premium);
  EXPECT_TRUE(online.online);
  // The backend's 5 replaces the 3 of the offline view.
  EXPECT_EQ(online.max_devices, 5u);
  auto requests = f.backend.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/accounts");
  // At creation there is no number yet to authorize with; the read after it carries the number
  // just received.
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[1].header("Authorization"), std::string("Account ") + kNumber);
  EXPECT_EQ(requests[1].header("X-Device-Id"), "0f0e0d0c-0b0a-4908-8706-050403020100");
  // Read back from the disk, so this checks what was saved and not what is in memory.
  AppConfig stored = read_config(f.state->settings_files);
  EXPECT_EQ(stored.account_number, kNumber);
  EXPECT_EQ(stored.premium_until, until);
  EXPECT_EQ(stored.vpn, (VpnLogin{"u", "p", std::nullopt, std::nullopt}));
  EXPECT_EQ(f.disconnects, 0);
}

TEST(AccountSync, CreationWithoutNumberIsOffline) {
  Fixture f;
  // A success status whose body lacks the number. It is treated like an unreachable backend and
  // nothing is stored as the account.
  f.backend.on("POST", "/v1/accounts", {.body = R"({"id":"x"})"});
  AccountView v = f.sync();
  EXPECT_FALSE(v.online);
  EXPECT_FALSE(v.number);
  ASSERT_EQ(f.backend.requests().size(), 1u) << "no account read without a number";
}

// Answers to the account read, while connected with a premium account and login stored.
TEST(AccountSync, AnswersWhileConnected) {
  const std::uint64_t future = unix_now() + 86400;
  struct Case {
    const char* name;
    Answer answer;
    bool online;
    bool premium;
    bool keeps_number;
    bool keeps_login;
    // Whether the answer ends the plan, which means one disconnect and one event with the notice.
    // "premium without vpn" loses its login but keeps the plan, so the tunnel stays up.
    bool plan_ended;
  } cases[] = {
      {"premium with login",
       {.body = account_body(true, future, R"(,"vpn":{"username":"u2","password":"p2","l2tpPsk":"k","expiresAt":9})")},
       true, true, true, true, false},
      {"premium false with a future plan end",
       {.body = account_body(false, future, R"(,"vpn":{"username":"u2","password":"p2"})")}, true, false, true, false,
       true},
      {"premium without vpn", {.body = account_body(true, future)}, true, true, true, false, false},
      {"not found", {.status = 404, .body = R"({"error":"not_found"})"}, true, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case, since each one starts from the same stored account and a connected
    // phase.
    Fixture f;
    f.store_number(kNumber);
    f.connect();
    f.backend.on("GET", "/v1/account", c.answer);
    AccountView v = f.sync();
    EXPECT_EQ(v.online, c.online);
    EXPECT_EQ(v.premium, c.premium);
    AppConfig stored = read_config(f.state->settings_files);
    EXPECT_EQ(stored, f.state->config.copy()) << "saved";
    EXPECT_EQ(stored.account_number.has_value(), c.keeps_number);
    EXPECT_EQ(stored.vpn.has_value(), c.keeps_login);
    // The plan end is stored only for a premium answer. With premium false the future time sent by
    // the backend is dropped, so it cannot bring the plan back later.
    EXPECT_EQ(stored.premium_until.has_value(), c.premium);
    // These answers carry no device list, which counts as an empty one and removes the fixture's
    // device. "not found" is no account answer, so the list stays.
    EXPECT_EQ(stored.devices.size(), c.keeps_number ? 0u : 1u) << "the backend's list; kept on \"not found\"";
    EXPECT_EQ(stored.device_id, "0f0e0d0c-0b0a-4908-8706-050403020100");
    EXPECT_EQ(f.disconnects, c.plan_ended ? 1 : 0);
    if (c.plan_ended) {
      ASSERT_EQ(f.events.size(), 1u);
      EXPECT_EQ(f.events[0].notice, "plan_ended");
      // The notice must be in the state as well as in the event.
      EXPECT_EQ(f.state->status.copy().notice, "plan_ended");
    } else {
      EXPECT_TRUE(f.events.empty());
      EXPECT_EQ(f.state->status.copy().phase, VpnPhase::connected);
    }
  }
}

TEST(AccountSync, DeviceLimitShowsOnlyWhilePremium) {
  Fixture f;
  f.store_number(kNumber);
  // An account without premium that is also over its device limit.
  f.backend.on("GET", "/v1/account", {.body = account_body(false, 0, R"(,"deviceLimit":true)")});
  AccountView v = f.sync();
  EXPECT_FALSE(v.device_limit);
  // The flag is stored as the backend sent it; the view hides it while there is no premium.
  EXPECT_TRUE(f.state->config.lock()->device_limit);
  EXPECT_EQ(f.disconnects, 0) << "not connected: nothing to end";
  EXPECT_TRUE(f.events.empty());
}

TEST(AccountSync, FailuresLeaveTheFileAsItWas) {
  struct Case {
    const char* name;
    Answer answer;
  } cases[] = {
      {"500", {.status = 500, .body = R"({"message":"down"})"}},
      {"time-out", {.body = account_body(true, 1), .delay = 2s}},
      {"not an account", {.body = R"({"number":1})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With 300 ms for the client, the answer delayed by 2 s runs into the time-out. The other two
    // cases fail at once: a 500, and a number of the wrong JSON type.
    Fixture f(300ms);
    f.store_number(kNumber);
    f.connect();
    const std::string before = f.file();
    f.backend.on("GET", "/v1/account", c.answer);
    AccountView v = f.sync();
    EXPECT_FALSE(v.online);
    // Still premium from the hour stored by store_number(). A failed read is no sign that the plan
    // ended, so the tunnel stays up too.
    EXPECT_TRUE(v.premium);
    EXPECT_EQ(v.number, kNumber);
    EXPECT_EQ(f.file(), before);
    EXPECT_EQ(f.disconnects, 0);
  }
}

// The comparison is strict: with a plan end of 1000, a clock at 999 still has premium and one at
// 1000 does not. The end itself is reported in both cases, and the device limit follows premium.
TEST(AccountView, PlanEndEqualToNowHasEnded) {
  AppConfig c;
  c.premium_until = 1000;
  c.device_limit = true;
  c.max_devices = 7;
  EXPECT_FALSE(build_account_view(c, true, 1000).premium);
  EXPECT_FALSE(build_account_view(c, true, 1000).device_limit);
  EXPECT_EQ(build_account_view(c, true, 1000).premium_until, 1000u);
  EXPECT_TRUE(build_account_view(c, true, 999).premium);
  EXPECT_TRUE(build_account_view(c, true, 999).device_limit);
  EXPECT_EQ(build_account_view(c, false, 999).max_devices, 7u);
}

// A link that stores its account while an older sync waits for the backend keeps its number,
// whether the old sync then hears "not found" or its own account.
TEST(AccountOverlap, LinkDuringSyncKeepsTheLinkedNumber) {
  // Either answer on its own would end the old plan: the first removes the account, the second
  // says it has no premium. The 600 ms leave time to store the link in between.
  for (Answer late : {Answer{.status = 404, .body = R"({"error":"not_found"})", .delay = 600ms},
                      Answer{.body = account_body(false, 0), .delay = 600ms}}) {
    SCOPED_TRACE(late.status);
    Fixture f;
    f.store_number(kNumber);
    f.connect();
    f.backend.on("GET", "/v1/account", late);
    auto flow = f.flow();
    // Started on the runtime so that this thread is free to act as the link while the sync waits.
    auto pending = asio::co_spawn(f.runtime.executor(), run_account_sync(flow), asio::use_future);
    // The request is out, so the sync has already taken the old number. Storing the link earlier
    // would test a plain sync of the new account.
    ASSERT_TRUE(f.backend.wait_for_requests(1));
    AccountInfo linked{.number = kLinked, .premium = true, .premium_until = unix_now() + 600,
                       .vpn = VpnInfo{"lu", "lp"}};
    store_account(*f.state, linked);
    // The sync notices that the stored number is no longer the one it asked about, drops the
    // answer and returns a view of the linked account.
    AccountView v = pending.get();
    EXPECT_EQ(v.number, kLinked);
    EXPECT_TRUE(v.premium);
    AppConfig stored = read_config(f.state->settings_files);
    EXPECT_EQ(stored.account_number, kLinked);
    EXPECT_EQ(stored.vpn, (VpnLogin{"lu", "lp", std::nullopt, std::nullopt}));
    EXPECT_EQ(f.disconnects, 0) << "the old account's plan does not end the new one's tunnel";
  }
}

TEST(AccountOverlap, TwoFirstStartSyncsMakeOneAccount) {
  Fixture f;
  // The delay keeps the first creation open while the second sync starts, so both begin without a
  // number.
  f.backend.on("POST", "/v1/accounts", {.body = std::string(R"({"number":")") + kNumber + R"("})", .delay = 300ms});
  f.backend.on("GET", "/v1/account", {.body = account_body(false, 0)});
  auto flow = f.flow();
  auto a = asio::co_spawn(f.runtime.executor(), run_account_sync(flow), asio::use_future);
  auto b = asio::co_spawn(f.runtime.executor(), run_account_sync(flow), asio::use_future);
  EXPECT_EQ(a.get().number, kNumber);
  EXPECT_EQ(b.get().number, kNumber);
  std::size_t creations = 0;
  // The comparison adds 1 for each creation request. The second sync has to wait for the first
  // one's number instead of asking for its own.
  for (const auto& r : f.backend.requests()) creations += r.path == "/v1/accounts";
  EXPECT_EQ(creations, 1u);
}

TEST(DeviceId, RandomVersionFourLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = new_device_id();
    // 32 hexadecimal digits and 4 hyphens.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-');
      } else {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[k])) && !std::isupper(static_cast<unsigned char>(id[k])));
      }
    }
    // The version digit of a random UUID. The digit at 19 holds the variant, whose top two bits
    // are 10, which leaves 8, 9, a and b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  // A repeated id would make the set smaller than the 64 rounds.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(DeviceId, MadeOnceAndSaved) {
  Fixture f;
  // The fixture starts with an id; without this reset nothing would be made.
  f.state->config.lock()->device_id.reset();
  std::string id = ensure_device_id(*f.state);
  // The second call must find the stored id, because a new one would look like another device to
  // the backend.
  EXPECT_EQ(ensure_device_id(*f.state), id);
  EXPECT_EQ(read_config(f.state->settings_files).device_id, id);
}

}  // namespace
}  // namespace tvx::client

namespace tvx::client {
namespace {

// Between the end of the plan's disconnect and its notice another writer may act: the notice
// belongs on the status that disconnect left and on nothing else.
TEST(PlanEnd, TheNoticeGoesOnlyOnTheStatusTheDisconnectLeft) {
  struct Case {
    const char* name;
    // Returning a status and leaving one in the state are separate here, so a case can let them
    // differ as if another writer had come between.
    std::function<VpnStatus(AppState&)> disconnect;  // what the disconnect leaves, and what the state then holds
    bool notice;
  } cases[] = {
      {"nothing came between",
       [](AppState& s) {
         *s.status.lock() = VpnStatus{};
         return VpnStatus{};
       },
       true},
      {"a connect began after it",
       [](AppState& s) {
         *s.status.lock() = VpnStatus{.phase = VpnPhase::connecting, .server_name = "France"};
         // The disconnect reports idle but the state already shows a new attempt. The notice would
         // overwrite that attempt, so it is left out.
         return VpnStatus{};
       },
       false},
      {"it only cancelled an attempt under way",
       [](AppState& s) {
         const VpnStatus connecting{.phase = VpnPhase::connecting, .server_name = "France"};
         *s.status.lock() = connecting;
         // Here the returned status equals the stored one, yet no notice is due because an attempt
         // is still under way. Equality alone is therefore not enough.
         return connecting;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Connected with no plan end stored, which counts as an ended plan, so check_plan_end() goes
    // on to the disconnect.
    f.connect();
    AccountFlow flow{*f.state, f.pool,
                     [&]() -> async::Task<VpnStatus> { co_return c.disconnect(*f.state); },
                     [&](const VpnStatus& s) { f.events.push_back(s); }};
    f.runtime.block_on(check_plan_end(flow));
    EXPECT_EQ(f.state->status.copy().notice == "plan_ended", c.notice);
    // State and event go together: without the notice no event is sent either.
    EXPECT_EQ(f.events.size(), c.notice ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tvx::client
