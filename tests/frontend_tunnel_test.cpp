// The front-end in the real window with a real tunnel: the page drives the real service, which
// runs the real engine against an OpenVPN server in a namespace of the test's own. The
// application runs in the client's namespace (its loopback holds the fake backend and the
// stand-ins of the public-address and leak-test services; its one link leads to the server) and
// sees the files the service sees. Saves screenshots of the connected main screen and privacy
// panel in both languages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "support/dns_peers.hpp"
#include "support/fake_backend.hpp"
#include "support/frontend_fixture.hpp"
#include "support/tunnel_fixture.hpp"

namespace tvx::test {
namespace {

using namespace std::chrono_literals;
using Json = json::OrderedJson;

constexpr const char* kNumber = "1111222233334444";
constexpr const char* kHomeIp = "203.0.113.7";
// A host on the server's link where nobody answers.
constexpr const char* kSilentHost = "198.18.77.9";
constexpr const char* kDevices =
    R"([{"id":"d1","name":"Office laptop","platform":"windows","lastSeen":1767000000,"current":true}])";

std::string server_file() {
  auto entry = [](const char* name, const char* country, const char* code, const char* host) {
    return std::string(R"({"id":"p-)") + host + R"(","name":")" + name + R"(","country":")" + country +
           R"(","countryCode":")" + code + R"(","city":null,"endpoint":")" + host + R"(","source":"premium"})";
  };
  return "[" + entry("Germany S1", "Germany", "de", SERVER_IP) + "," +
         entry("Netherlands S1", "Netherlands", "nl", kSilentHost) + "]";
}

// Datagrams to the echo server at the server's end of the tunnel, a kilobyte every 5 ms, so both
// of the engine's counters move while the record lives. Made on the thread whose namespace it
// sends from.
class TunnelTraffic {
 public:
  TunnelTraffic() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ECHO_PORT);
    ::inet_pton(AF_INET, TUNNEL_SERVER_IP, &to.sin_addr);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ADD_FAILURE() << "no socket to the echo server";
    thread_ = std::thread([this] {
      const std::string datagram(1000, 'x');
      char echo[2048];
      while (!stop_) {
        (void)::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT);
        while (::recv(fd_, echo, sizeof echo, MSG_DONTWAIT) > 0) {
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~TunnelTraffic() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FrontendTunnelTest : public TunnelFixture, protected FrontendHarness {
 protected:
  void SetUp() override {
    if (!kAutomationBuilt) GTEST_SKIP() << kNoAutomation;
    if (std::string(TVX_VPN_DEV_DIR).empty()) GTEST_SKIP() << "built with a real VPN authority: no test server can be made";
    product_authority = TVX_VPN_DEV_DIR;
    TunnelFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The resolver at the server's end of the tunnel, which the service makes the system's while
    // connected; it knows none of the leak test's names.
    ASSERT_TRUE(wait_for_server_tunnel());
    auto resolver = dnsmasq_argv(TUNNEL_SERVER_IP, {"bash.ws/"});
    resolver.insert(resolver.begin(), {"nsenter", "--net=" + server_ns->path(), "--"});
    resolver_ = std::make_unique<Child>(resolver);
    ASSERT_TRUE(resolver_->started());
    // From here on everything the test makes lives in the client's namespace.
    in_client_.emplace(*client_ns);
    folder_ = testing::test_folder("fetunnel");
    backend_ = std::make_unique<FakeBackend>();
    lookups_ = std::make_unique<FakeBackend>(ServerCert::Trusted, 443);
    script_backend();
    script_lookups();

    ASSERT_NO_FATAL_FAILURE(start_desktop());
    write_settings(R"({"api_base":")" + backend_->base() + R"(","account_number":")" + kNumber +
                       R"(","premium_until":4102444800,"max_devices":3,"assistant":true,"devices":)" + kDevices + "}",
                   server_file());
    {
      std::ofstream hosts(folder_ / "hosts");
      hosts << "127.0.0.1 localhost\n::1 localhost\n";
      for (const char* host : kLookupHosts) hosts << "127.0.0.1 " << host << "\n";
    }
    // The application starts from the service's mount namespace, as on a real machine where both
    // share /etc and /run: the service's socket at its own path and the resolver configuration the
    // service sets. On top, the test CA and the hosts file that sends the lookups to our stand-ins.
    ASSERT_NO_FATAL_FAILURE(start_app({.folder = folder_,
                                       .mounts = {{backend_->ca_file(), "/etc/ssl/certs/ca-certificates.crt"},
                                                  {folder_ / "hosts", "/etc/hosts"}},
                                       .mounts_of = service->pid()}));
    // The account's VPN login arrives with the first account sync; connecting before it would
    // only be told that Premium is being activated.
    ASSERT_TRUE(until([&] { return stored_login(); }, 20s)) << "the account sync stored no VPN login";
  }

  void TearDown() override {
    if (HasFailure() && service) std::cerr << "service log:\n" << service->log() << "\n";
    traffic_.reset();
    end_app();
    lookups_.reset();
    backend_.reset();
    in_client_.reset();
    resolver_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
    TunnelFixture::TearDown();
  }

  void script_backend() {
    backend_->on("GET", "/v1/account",
                 {.body = std::string(R"({"number":")") + kNumber +
                          R"(","premium":true,"premiumUntil":4102444800,"vpn":{"username":"alice","password":"secret"},)"
                          R"("maxDevices":3,"devices":)" +
                          kDevices + R"(,"assistant":true})"});
    backend_->on("GET", "/v1/servers",
                 {.body = std::string(R"({"premium":[[1,"Germany S1",")") + SERVER_IP + R"("],[2,"Netherlands S1",")" +
                          kSilentHost + R"("]]})"});
  }

  // What the lookup services would see from outside: the home address while the traffic goes
  // out directly, the server's while it goes through the tunnel, and nothing at all while the
  // kill switch holds it. There is no IPv6 outside, so the paths the address echoes share
  // ("/", also the IPv6 echo's) never answer.
  void script_lookups() {
    lookups_->on_each("GET", "/json", [this] {
      const Json s = status();
      if (!s.is_object() || s["blocked"] == true) return Answer{.close_without_answer = true};
      if (s["state"] == "connected") {
        return Answer{.body = std::string(R"({"ip":")") + SERVER_IP +
                              R"(","city":"Frankfurt am Main","country":"DE","org":"AS64500 Test VPN","timezone":"Europe/Berlin"})"};
      }
      return Answer{.body = std::string(R"({"ip":")") + kHomeIp +
                            R"(","city":"Amsterdam","country":"NL","org":"AS64501 Home Net","timezone":"Europe/Amsterdam"})"};
    });
    lookups_->on("GET", "/", {.close_without_answer = true});
    lookups_->on("GET", "/id", {.body = "t3st1d"});
    // The leak test reports the resolver that asked for its names: the VPN server's.
    lookups_->on("GET", "/dnsleak/test/t3st1d?json",
                 {.body = std::string(R"([{"ip":")") + SERVER_IP +
                          R"(","country":"DE","country_name":"Germany","asn":"AS64500 Test VPN","type":"dns"}])"});
  }

  bool stored_login() const {
    std::ifstream in(desktop_->root() / "config" / "tunvexor" / "config.json");
    auto config = json::read_strict(std::string(std::istreambuf_iterator<char>(in), {}));
    return config && config->is_object() && config->contains("vpn") && (*config)["vpn"].is_object();
  }

  // The application, its desktop and the driver share the client's namespace with the engine.
  bool engine_running() const {
    const auto names = client_processes();
    return std::ranges::find(names, std::string("openvpn")) != names.end();
  }
  static bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  bool service_state(const std::string& state, std::chrono::milliseconds limit = 30s) {
    return wait_for([&](const Json& s) { return s.is_object() && s["state"] == state; }, limit)["state"] == state;
  }

  // Picks the country in the picker, then connects through the power button.
  void connect_to_germany() {
    click(".location");
    ASSERT_TRUE(wait("return document.querySelectorAll('.country-row').length === 2"));
    ASSERT_EQ(text(".country-row .country-name"), "Germany");
    ASSERT_TRUE(click_until(".country-row", "return !document.querySelector('.picker')")) << "the picker stayed open";
    ASSERT_EQ(text(".location .wide-text span"), "Germany");
    click(".power");
    ASSERT_TRUE(wait("return document.querySelector('.headline').textContent === 'Protected'", 40s))
        << "headline: " << text(".headline") << "; banner: " << text(".banner");
  }
  // The connected main screen as a person sees it: the server's address, and with traffic
  // through the tunnel a speed each way from the engine's counters.
  void expect_connected_screen() {
    EXPECT_EQ(status()["state"], "connected");
    EXPECT_EQ(text(".subline"), "Connected: Germany");
    EXPECT_TRUE(wait(std::string("return document.querySelector('.ip-address').textContent === '") + SERVER_IP + "'", 15s))
        << "address card: " << text(".ip-address");
    traffic_.emplace();
    EXPECT_TRUE(wait("const v = document.querySelectorAll('.speeds .speed-value');"
                     "return v.length === 2 && [...v].every(e => /^[1-9]/.test(e.textContent))",
                     15s))
        << "speeds: " << text(".speeds");
  }

  // Opens the privacy panel and waits for the check that the opening starts: until its leak
  // test has asked for its report and the page shows the result.
  void open_privacy_check() {
    const auto reports = [&] {
      auto all = lookups_->requests();
      return std::ranges::count_if(all, [](const RecordedRequest& r) { return r.path.starts_with("/dnsleak/test/"); });
    };
    const auto before = reports();
    click(".titlebar [data-action=privacy]");
    ASSERT_TRUE(until([&] { return reports() > before; }, 30s)) << "the check asked for no leak report";
    ASSERT_TRUE(wait("return !!document.querySelector('.pc-score') && !document.querySelector('.pc-lines.dimmed') &&"
                     "document.querySelectorAll('.pc-line').length >= 6",
                     30s))
        << text(".privacy");
  }

  std::unique_ptr<Child> resolver_;
  std::optional<TunnelTraffic> traffic_;
  std::optional<InNetNs> in_client_;
  std::filesystem::path folder_;
  std::unique_ptr<FakeBackend> backend_;
  std::unique_ptr<FakeBackend> lookups_;
};

TEST_F(FrontendTunnelTest, ConnectsAndDisconnectsThroughThePowerButton) {
  EXPECT_EQ(text(".headline"), "Not protected");
  EXPECT_TRUE(wait(std::string("return document.querySelector('.ip-address').textContent === '") + kHomeIp + "'"));
  ASSERT_NO_FATAL_FAILURE(connect_to_germany());
  expect_connected_screen();
  EXPECT_TRUE(engine_running());
  EXPECT_EQ(status()["kill_switch"], true);  // the page's default
  EXPECT_EQ(probe_server(TUNNEL_SERVER_IP), Probe::Ok);

  click(".power");
  ASSERT_TRUE(wait("return document.querySelector('.headline').textContent === 'Not protected'", 20s));
  EXPECT_TRUE(service_state("disconnected"));
  EXPECT_TRUE(until([&] { return !engine_running() && client_tables().empty(); }, 10s))
      << "left: " << ::testing::PrintToString(client_processes()) << " " << ::testing::PrintToString(client_tables());
  EXPECT_TRUE(wait(std::string("return document.querySelector('.ip-address').textContent === '") + kHomeIp + "'", 15s))
      << "address card: " << text(".ip-address");
  EXPECT_EQ(driver_->execute("return !!document.querySelector('.speeds')").value_or(true), false);
}

TEST_F(FrontendTunnelTest, ADroppedTunnelShowsTheKillSwitchBannerAndComesBack) {
  ASSERT_NO_FATAL_FAILURE(connect_to_germany());
  server.reset();
  tcp_server.reset();
  // The engine gives up on the silent server; the kill switch holds the traffic.
  EXPECT_EQ(wait_for([](const Json& s) { return s["blocked"] == true; }, 30s, 50ms)["state"], "disconnected");
  // The page shows the banner until it reconnects by itself 1.5 s later.
  ASSERT_TRUE(wait("const b = document.querySelector('.banner-warn');"
                   "return !!b && b.textContent.includes('The internet is paused so your real IP stays hidden.') &&"
                   "document.querySelector('.headline').textContent === 'Not protected' &&"
                   "document.querySelector('.subline').textContent === 'Internet paused'",
                   20s))
      << "headline: " << text(".headline") << "; banners: " << text(".main");
  EXPECT_TRUE(driver_->save_screenshot("frontend-tunnel-killswitch-en"));
  EXPECT_FALSE(client_tables().empty());

  // With the server back, that reconnect finds it.
  auto restarted = start_server();
  ASSERT_TRUE(restarted) << restarted.error();
  ASSERT_TRUE(wait("return document.querySelector('.headline').textContent === 'Protected'", 60s))
      << "headline: " << text(".headline") << "; banners: " << text(".main");
  EXPECT_FALSE(driver_->execute("return !!document.querySelector('.banner')").value_or(true));
  EXPECT_EQ(status()["state"], "connected");
  EXPECT_EQ(probe_server(TUNNEL_SERVER_IP), Probe::Ok);
}

// A killed service takes its rule set along while its engine keeps the tunnel; the service's next
// start (as the unit's restart does) ends that engine, and the application's own reconnect brings
// the kill switch back. How long that takes from the start is printed; the test asserts that it
// comes back, with one engine.
TEST_F(FrontendTunnelTest, AfterAKilledServiceStartsAgainTheApplicationsReconnectRestoresTheKillSwitch) {
  ASSERT_NO_FATAL_FAILURE(connect_to_germany());
  ASSERT_EQ(status()["kill_switch"], true);
  service->kill();
  EXPECT_TRUE(client_tables().empty());
  EXPECT_TRUE(engine_running());

  const auto start = std::chrono::steady_clock::now();
  auto started = start_service();
  ASSERT_TRUE(started) << started.error();
  const auto ready = std::chrono::steady_clock::now();
  const bool back = until([&] { return status()["kill_switch"] == true; }, 60s);
  const auto restored = std::chrono::steady_clock::now();
  ASSERT_TRUE(back) << "headline: " << text(".headline") << "; banners: " << text(".main");
  const auto ms = [&](auto t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count(); };
  std::cout << "[ measured ] service start to kill switch restored by the application's reconnect: " << ms(restored)
            << " ms (the service answering after " << ms(ready) << " ms)\n";
  EXPECT_FALSE(client_tables().empty());
  ASSERT_TRUE(wait("return document.querySelector('.headline').textContent === 'Protected'", 40s))
      << "headline: " << text(".headline") << "; banners: " << text(".main");
  EXPECT_EQ(status()["state"], "connected");
  EXPECT_EQ(std::ranges::count(client_processes(), std::string("openvpn")), 1);
  EXPECT_EQ(probe_server(TUNNEL_SERVER_IP), Probe::Ok);
}

TEST_F(FrontendTunnelTest, PrivacyPanelWhileConnectedInBothLanguages) {
  ASSERT_NO_FATAL_FAILURE(connect_to_germany());
  expect_connected_screen();
  shot("frontend-tunnel-main-en");

  ASSERT_NO_FATAL_FAILURE(open_privacy_check());
  const auto lines = driver_->execute(
      "return [...document.querySelectorAll('.pc-line')].map(e => e.className + ': ' + e.textContent)");
  ASSERT_TRUE(lines && lines->is_array() && lines->size() >= 6) << (lines ? lines->dump() : lines.error());
  // The address, IPv6, DNS, kill switch and ad blocking, each judged for a connected tunnel.
  EXPECT_EQ((*lines)[0], std::string("pc-line pc-ok: ✓IP address hiddenWebsites see ") + SERVER_IP + " · Germany");
  EXPECT_EQ((*lines)[1], "pc-line pc-ok: ✓No IPv6 leakIPv6 traffic outside the VPN is blocked.");
  EXPECT_EQ((*lines)[2], "pc-line pc-ok: ✓No DNS leakSite names are looked up through the VPN: Germany.");
  bool kill_switch_on = false;
  for (const auto& line : *lines) {
    if (line.get<std::string>() == "pc-line pc-ok: ✓Kill switch onIf the VPN drops, the internet pauses so your real IP never shows.")
      kill_switch_on = true;
  }
  EXPECT_TRUE(kill_switch_on) << lines->dump();
  shot("frontend-tunnel-privacy-en");

  click(".titlebar [data-action=settings]");
  ASSERT_TRUE(wait("return !!document.querySelector('.segmented')"));
  click(".segmented [role=radio]:nth-child(2)");
  ASSERT_TRUE(wait("return document.documentElement.lang === 'ru'"));
  click(".panel-head .close");
  ASSERT_TRUE(wait("return !document.querySelector('.panel')"));
  EXPECT_EQ(text(".headline"), "Защищено");
  EXPECT_EQ(text(".location .wide-text span"), "Германия");
  shot("frontend-tunnel-main-ru");
  ASSERT_NO_FATAL_FAILURE(open_privacy_check());
  EXPECT_EQ(text(".panel-head h2"), "Проверка приватности");
  EXPECT_EQ(text(".pc-line .switch-label"), "IP-адрес скрыт");
  shot("frontend-tunnel-privacy-ru");

  // The line's switch turns the service's kill switch off and on again; the tunnel stays.
  const std::string kill_switch = "[...document.querySelectorAll('.pc-line .switch')][0]";
  ASSERT_TRUE(driver_->execute(kill_switch + ".click(); return true"));
  EXPECT_EQ(wait_for([](const Json& s) { return s["kill_switch"] == false; }, 10s)["kill_switch"], false);
  ASSERT_TRUE(wait("return !" + kill_switch + ".disabled"));
  ASSERT_TRUE(driver_->execute(kill_switch + ".click(); return true"));
  EXPECT_EQ(wait_for([](const Json& s) { return s["kill_switch"] == true; }, 10s)["kill_switch"], true);
  EXPECT_EQ(status()["state"], "connected");
}

TEST_F(FrontendTunnelTest, TheAssistantsConnectActionOpensTheTunnel) {
  backend_->on("GET", "/v1/assistant", {.body = R"({"enabled":true,"used":0,"limit":20})"});
  backend_->on("POST", "/v1/assistant",
               {.body = R"({"reply":"Connecting you to Germany.","refused":false,"actions":[{"type":"connect","country":"de"}],"used":1,"limit":20})"});
  click(".ai-button");
  ASSERT_TRUE(wait("return !!document.querySelector('.assistant textarea')"));
  type(".assistant textarea", "Connect me to Germany");
  click(".composer .btn-primary");
  EXPECT_TRUE(service_state("connected")) << service->log();
  click(".panel-head .close");
  ASSERT_TRUE(wait("return document.querySelector('.headline').textContent === 'Protected'", 20s)) << text(".headline");
  expect_connected_screen();
}

}  // namespace
}  // namespace tvx::test
