// Disconnect latency of a connected tunnel through the command dispatcher, against a scripted
// service on its real socket: with the outside services quiet, and while a privacy check, a
// public-address lookup and an assistant question hold them (a local HTTPS backend that answers
// only when released). The last row puts every blocking step on one pool of four threads, the
// shape the application had before the service got a lane of its own: there the disconnect waits
// until the IPv6 and leak-test lookups give up (6 and 8 s).
//
//   disconnect_bench [--rounds N]     (20 unless given; the last row runs at most 3)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/testing.hpp"
#include "client/api.hpp"
#include "client/commands/dispatcher.hpp"
#include "client/fake_service_testing.hpp"
#include "client/fake_shell_testing.hpp"
#include "client/lanes.hpp"
#include "client/state.hpp"
#include "support/held_lookups.hpp"

namespace {

using namespace tvx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A service whose tunnel is up until it is told to disconnect.
class TunnelService {
 public:
  TunnelService() { fake.start(); }
  std::atomic<bool> up{true};
  client::testing::FakeService fake{[this](const std::string& request, std::size_t) {
    if (request.find(R"("cmd":"disconnect")") != std::string::npos) up = false;
    return client::testing::FakeReply{.bytes = client::testing::status_reply(up ? "connected" : "disconnected")};
  }};
};

struct Bench {
  Bench() {
    http::ClientOptions o = client::backend_client_options(test::TestPki::get().ca_file);
    o.timeout = 30s;
    state = std::make_shared<client::AppState>(client::ServerStore{.path = dir / "servers_v3.json"}, client::AppConfig{},
                                               client::SettingsFiles{.config = dir / "config.json"},
                                               std::make_shared<http::Client>(o));
    auto config = state->config.lock();
    config->api_base = backend.base();
    config->account_number = "1111222233334444";
  }
  ~Bench() {
    lanes.join();
    former.join();
    runtime.shutdown();
  }

  client::AppHandle app(bool former_shape) {
    return {.shell = &shell,
            .state = state,
            .outside = former_shape ? &former : &lanes.outside,
            .service = former_shape ? &former : &lanes.service,
            .vpn = {.pipe = service.fake.pipe(), .ras = &ras},
            .privacy = &services};
  }

  std::future<client::CallAnswer> start(const client::AppHandle& handle, std::string name, std::string_view args = "{}") {
    auto answer = std::make_shared<std::promise<client::CallAnswer>>();
    auto future = answer->get_future();
    client::invoke_handler(handle, runtime.executor(),
                           client::InvokeCall{std::move(name), *json::read_strict(args),
                                              [answer](client::CallAnswer a) { answer->set_value(std::move(a)); }});
    return future;
  }

  // Milliseconds from the call to the answer of one disconnect of a connected tunnel.
  double disconnect_ms(bool held_lookups, bool former_shape) {
    service.up = true;
    *state->status.lock() = client::VpnStatus{.phase = client::VpnPhase::connected, .server_name = "Germany"};
    const client::AppHandle handle = app(former_shape);
    std::vector<std::future<client::CallAnswer>> lookups;
    std::optional<test::HeldLookups> held;
    if (held_lookups) {
      held.emplace(backend);
      services = held->services();
      lookups.push_back(start(handle, "privacy_check"));
      lookups.push_back(start(handle, "public_ip"));
      lookups.push_back(start(handle, "assistant_ask", R"({"messages":[],"state":null})"));
      // A pool of four holds four of the five; the fifth waits behind them.
      (void)held->wait_entered(former_shape ? 4 : 5);
    }
    const auto t0 = Clock::now();
    auto answered = start(handle, "disconnect");
    if (answered.wait_for(60s) != std::future_status::ready) std::fprintf(stderr, "disconnect_bench: no answer\n");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (held) held->release();
    for (auto& l : lookups) (void)l.wait_for(60s);
    return ms;
  }

  tvx::testing::TempDir dir;
  test::FakeBackend backend;
  TunnelService service;
  client::testing::RecordingShell shell;
  platform::RasModel ras;
  client::PrivacyServices services;
  std::shared_ptr<client::AppState> state;
  async::Runtime runtime{4};
  client::BlockingLanes lanes;
  asio::thread_pool former{4};
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  Bench bench;
  struct Row {
    const char* name;
    bool held;
    bool former;
    int rounds;
    std::vector<double> ms;
  };
  Row rows[] = {
      {"outside services quiet", false, false, rounds, {}},
      {"lookups held", true, false, rounds, {}},
      {"lookups held, one pool of 4", true, true, std::min(rounds, 3), {}},
  };
  for (Row& row : rows) {
    (void)bench.disconnect_ms(row.held, row.former);  // warm-up
    for (int i = 0; i < row.rounds; ++i) row.ms.push_back(bench.disconnect_ms(row.held, row.former));
  }
  const double quiet = median(rows[0].ms);
  std::printf("%-32s %12s %12s %10s\n", "disconnect of a connected tunnel", "median", "max", "/ quiet");
  for (const Row& row : rows) {
    const double m = median(row.ms);
    std::printf("%-32s %9.2f ms %9.2f ms %10.1f\n", row.name, m, *std::max_element(row.ms.begin(), row.ms.end()),
                m / quiet);
  }
  std::printf("(%d rounds, %d for the last row; from the call to its answer)\n", rounds, rows[2].rounds);
  return 0;
}
