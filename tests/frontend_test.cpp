// The front-end in the real window: the page against the real application, the fake HTTPS backend
// and a counting stand-in of the service, all inside a network namespace of the test's own (only
// loopback, so no address lookup leaves the machine). Saves screenshots of the main screen, the
// country picker and the account panel in both languages, and of every screen in Russian with its
// longest texts and a country name of 40 letters.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/unix_address.hpp"
#include "support/fake_backend.hpp"
#include "support/frontend_fixture.hpp"
#include "support/netns.hpp"
#include "support/service_process.hpp"

namespace tvx::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNumber = "1111222233334444";

// Answers the application's requests on the service's socket as a service with no tunnel would,
// and counts the status requests: every status poll of the page asks it once. Told to, it brings
// a tunnel up on a connect request (with traffic and blocked ads in its status), or holds the
// internet closed as the kill switch does after a drop.
class CountingService {
 public:
  enum class Tunnel { none, connecting, on_connect, blocked };
  void set_tunnel(Tunnel t) { tunnel_ = t; }

  explicit CountingService(const std::filesystem::path& folder) : path_(folder / "TunvexorService") {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = unix_path_address(path_.string());
    if (!a || ::bind(fd_, a->get(), a->len) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~CountingService() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int status_requests() const { return status_; }
  // Every request other than a status request, as sent.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool saw(const std::string& part) const {
    for (const auto& r : requests()) {
      if (r.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // The page's request may reach the stand-in a moment after the page shows its effect.
  bool sees(const std::string& part) const {
    for (int i = 0; i < 100; ++i) {
      if (saw(part)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string line;
      char buf[4096];
      for (;;) {
        pollfd in{c, POLLIN, 0};
        if (::poll(&in, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
        if (line.find('\n') != std::string::npos) break;
      }
      const bool status = line.find(R"("cmd":"status")") != std::string::npos;
      if (status) {
        ++status_;
      } else {
        if (line.find(R"("cmd":"connect")") != std::string::npos) up_ = true;
        if (line.find(R"("cmd":"disconnect")") != std::string::npos) up_ = false;
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
      }
      const std::string answer = (status ? status_answer() : std::string(R"({"ok":true})")) + "\n";
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string status_answer() {
    const Tunnel t = tunnel_;
    if (t == Tunnel::on_connect && up_) {
      // about 12 Mbit/s down and 1.5 up at one status request a second
      rx_ += 1'500'000;
      tx_ += 187'500;
      return R"({"ok":true,"state":"connected","error":null,"message":null,"blocked":false,"kill_switch":true,)"
             R"("ipv6_guard":true,"block_ads":true,"ads_blocked":1221,"rx":)" +
             std::to_string(rx_) + R"(,"tx":)" + std::to_string(tx_) + "}";
    }
    if (t == Tunnel::connecting && up_) {
      return R"({"ok":true,"state":"connecting","error":null,"message":null})";
    }
    if (t == Tunnel::blocked) {
      return R"({"ok":true,"state":"disconnected","error":null,"message":null,"blocked":true,"kill_switch":true,)"
             R"("ipv6_guard":true,"block_ads":true,"ads_blocked":0})";
    }
    return R"({"ok":true,"state":"disconnected","error":null,"message":null})";
  }

  std::atomic<Tunnel> tunnel_{Tunnel::none};
  std::atomic<bool> up_{false};
  std::uint64_t rx_ = 0, tx_ = 0;  // the serving thread's own
  std::filesystem::path path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> status_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

constexpr const char* kServerFile =
    R"([{"id":"p-de1.example.test","name":"Germany S1","country":"Germany","countryCode":"de","city":null,"endpoint":"de1.example.test","source":"premium"},)"
    R"({"id":"p-de2.example.test","name":"Germany S2","country":"Germany","countryCode":"de","city":null,"endpoint":"de2.example.test","source":"premium"},)"
    R"({"id":"p-jp1.example.test","name":"Japan S1","country":"Japan","countryCode":"jp","city":null,"endpoint":"jp1.example.test","source":"premium"},)"
    R"({"id":"p-nl1.example.test","name":"Netherlands S1","country":"Netherlands","countryCode":"nl","city":null,"endpoint":"nl1.example.test","source":"premium"},)"
    R"({"id":"p-se1.example.test","name":"Sweden S1","country":"Sweden","countryCode":"se","city":null,"endpoint":"se1.example.test","source":"premium"}])";

constexpr const char* kDevices =
    R"([{"id":"d1","name":"Office laptop","platform":"windows","lastSeen":1767000000,"current":true},)"
    R"({"id":"d2","name":"Pixel 8","platform":"android","lastSeen":1766500000,"current":false}])";

std::string account_json(const std::string& number) {
  return R"({"number":")" + number +
         R"(","premium":true,"premiumUntil":4102444800,"vpn":{"username":"u","password":"p"},"maxDevices":3,"devices":)" +
         kDevices + R"(,"assistant":true})";
}

class FrontendTest : public ::testing::Test, protected FrontendHarness {
 protected:
  void SetUp() override {
    if (!kAutomationBuilt) GTEST_SKIP() << kNoAutomation;
    folder_ = testing::test_folder("frontend");
    backend_.on("GET", "/v1/account", {.body = account_json(kNumber)});
    backend_.on("POST", "/v1/accounts", {.body = R"({"number":"5555666677778888"})"});
    backend_.on("GET", "/v1/servers",
                {.body = R"({"premium":[[1,"Germany S1","de1.example.test"],[2,"Germany S2","de2.example.test"],)"
                         R"([3,"Netherlands S1","nl1.example.test"],[4,"Japan S1","jp1.example.test"],)"
                         R"([5,"Sweden S1","se1.example.test"]]})"});
    ASSERT_NO_FATAL_FAILURE(start_desktop());
    // A signed-in installation whose backend is the fake one.
    write_settings(R"({"api_base":")" + backend_.base() + R"(","account_number":")" + kNumber +
                       R"(","premium_until":4102444800,"max_devices":3,"assistant":true,"devices":)" + kDevices + "}",
                   kServerFile);
    service_ = std::make_unique<CountingService>(folder_);
    // The application sees our stand-in at the service's own path and trusts only the test CA.
    start_app({.folder = folder_,
               .mounts = {{folder_, "/run/tunvexor"}, {backend_.ca_file(), "/etc/ssl/certs/ca-certificates.crt"}}});
  }

  void TearDown() override {
    end_app();
    service_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  // The last question the page sent to the assistant.
  RecordedRequest last_question() const {
    RecordedRequest last;
    for (auto& r : backend_.requests()) {
      if (r.method == "POST" && r.path == "/v1/assistant") last = r;
    }
    return last;
  }

  NetNs ns_{unique_name("fe")};
  InNetNs in_ns_{ns_};
  std::filesystem::path folder_;
  FakeBackend backend_;
  std::unique_ptr<CountingService> service_;
};

TEST_F(FrontendTest, MainScreenPickerAndAccountPanelInBothLanguages) {
  EXPECT_EQ(text(".headline"), "Not protected");
  EXPECT_EQ(text(".location .wide-text span"), "Germany");
  EXPECT_NE(text(".tb-premium"), "");
  shot("frontend-main-en");

  click(".location");
  ASSERT_TRUE(wait("return document.querySelectorAll('.country-row').length === 4"));
  type(".search", " JA");
  ASSERT_TRUE(wait("return document.querySelectorAll('.country-row').length === 1"));
  EXPECT_EQ(text(".country-row .country-name"), "Japan");
  type(".search", "");
  ASSERT_TRUE(wait("return document.querySelectorAll('.country-row').length === 4"));
  shot("frontend-picker-en");
  type(".search", "neth");
  ASSERT_TRUE(wait("return document.querySelectorAll('.country-row').length === 1"));
  click(".country-row");
  ASSERT_TRUE(wait("return !document.querySelector('.picker')"));
  EXPECT_EQ(text(".location .wide-text span"), "Netherlands");
  EXPECT_EQ(driver_->execute("return localStorage.getItem('tunvexor.country')").value_or(""), "nl");

  click(".titlebar [data-action=settings]");
  ASSERT_TRUE(wait("return !!document.querySelector('.account-number')"));
  EXPECT_EQ(text(".account-number"), "1111 2222 3333 4444");
  EXPECT_EQ(driver_->execute("return document.querySelectorAll('.device').length").value_or(0), 2);
  shot("frontend-account-en");

  click(".segmented [role=radio]:nth-child(2)");
  ASSERT_TRUE(wait("return document.documentElement.lang === 'ru'"));
  EXPECT_EQ(text(".panel-head h2"), "Аккаунт");
  EXPECT_EQ(driver_->execute("return localStorage.getItem('tunvexor.lang')").value_or(""), "ru");
  shot("frontend-account-ru");
  click(".panel-head .close");
  ASSERT_TRUE(wait("return !document.querySelector('.panel')"));
  EXPECT_EQ(text(".headline"), "Не защищено");
  EXPECT_EQ(text(".location .wide-text span"), "Нидерланды");
  shot("frontend-main-ru");
  click(".location");
  ASSERT_TRUE(wait("return document.querySelectorAll('.country-row').length === 4"));
  // Sorted by the Russian names now.
  EXPECT_EQ(driver_->execute("return [...document.querySelectorAll('.country-name')].map(e => e.textContent).join(',')")
                .value_or(""),
            "Германия,Нидерланды,Швеция,Япония");
  shot("frontend-picker-ru");
}

TEST_F(FrontendTest, SignsInWithASixteenDigitNumber) {
  backend_.on("GET", "/v1/account", {.body = account_json("9999888877776666")});
  click(".titlebar [data-action=settings]");
  ASSERT_TRUE(wait("return !!document.querySelector('.account .link')"));
  click(".account .link");
  type("#account-input", "9999 8888 7777 6666");
  click(".signin button[type=submit]");
  ASSERT_TRUE(wait("return !document.querySelector('.signin') && "
                   "document.querySelector('.account-number').textContent === '9999 8888 7777 6666'"));
  bool asked = false;
  for (const auto& r : backend_.requests()) {
    if (r.path == "/v1/account" && r.header("Authorization").value_or("").find("9999888877776666") != std::string::npos) asked = true;
  }
  EXPECT_TRUE(asked);

  // A number the backend does not know: the text shows under the form, which stays open.
  backend_.on("GET", "/v1/account", {.status = 404, .body = R"({"error":"not_found"})"});
  click(".account .link");
  type("#account-input", "1234123412341234");
  click(".signin button[type=submit]");
  ASSERT_TRUE(wait("const e = document.querySelector('.signin .error-text'); return !!e && e.textContent === 'No account with this number.'"));
}

TEST_F(FrontendTest, TimersRunWhileTheWindowIsHidden) {
  // The title bar's close button hides the window (a driver click would wait for it to paint).
  ASSERT_TRUE(driver_->execute("document.querySelector('.titlebar [data-action=close]').click(); return true"));
  ASSERT_TRUE(wait("return document.visibilityState === 'hidden'"));
  const int before = service_->status_requests();
  std::this_thread::sleep_for(21s);
  const int during = service_->status_requests() - before;
  // Every 4 s a status poll, and each asks the service: five in 21 s, four at the least.
  EXPECT_GE(during, 4) << "status requests while hidden";
  EXPECT_EQ(driver_->execute("return document.visibilityState").value_or(""), "hidden");
}

TEST_F(FrontendTest, AssistantCarriesOutItsActions) {
  backend_.on("GET", "/v1/assistant", {.body = R"({"enabled":true,"used":2,"limit":20})"});
  backend_.on_sequence(
      "POST", "/v1/assistant",
      {{.body = R"({"reply":"Connecting you to Sweden; the VPN goes off in 30 minutes.","refused":false,"actions":[{"type":"connect","country":"se"},{"type":"timer","minutes":30}],"used":3,"limit":20})"},
       {.body = R"({"reply":"","refused":false,"actions":[{"type":"protect","killSwitch":false},{"type":"open","screen":"devices"}],"used":4,"limit":20})"}});
  click(".ai-button");
  ASSERT_TRUE(wait("return !!document.querySelector('.assistant textarea')"));
  ASSERT_TRUE(wait("return (document.querySelector('.quota') || {}).textContent === '18 of 20 questions left today'"));
  type(".assistant textarea", "Turn the VPN off in half an hour");
  click(".composer .btn-primary");
  ASSERT_TRUE(wait("return [...document.querySelectorAll('.action-label')].some(e => e.textContent.includes('VPN off in 30 min'))"));
  ASSERT_TRUE(wait("return !!document.querySelector('.strip') && document.querySelector('.strip').textContent.includes('VPN turns off in')"));
  shot("frontend-assistant-en");
  // The connect action asked the service for a tunnel to the Swedish server (our stand-in has none
  // to give, so the page shows why), and Sweden is the selection now.
  EXPECT_TRUE(service_->sees(R"("cmd":"connect")") && service_->sees("se1.example.test"));
  EXPECT_EQ(driver_->execute("return localStorage.getItem('tunvexor.country')").value_or(""), "se");
  const auto asked = last_question();
  EXPECT_NE(asked.body.find(R"("text":"Turn the VPN off in half an hour")"), std::string::npos) << asked.body;
  EXPECT_NE(asked.body.find(R"("phase":"disconnected")"), std::string::npos) << asked.body;

  type(".assistant textarea", "Kill switch off and show my devices");
  click(".composer .btn-primary");
  // The switch goes to the service, then the account panel opens at the device list.
  ASSERT_TRUE(wait("return !!document.querySelector('.account .devices')"));
  ASSERT_TRUE(wait("return !document.querySelector('.assistant')"));
  EXPECT_TRUE(service_->sees(R"("kill_switch":false)"));
}

TEST_F(FrontendTest, PrivacyPanelShowsItsLinesAndItsSwitchReachesTheService) {
  click(".titlebar [data-action=privacy]");
  ASSERT_TRUE(wait("return document.querySelectorAll('.pc-line').length >= 5"));
  // Nothing reaches the lookup services from this namespace: the address line says so.
  EXPECT_NE(text(".pc-line"), "");
  shot("frontend-privacy-en");
  ASSERT_TRUE(driver_->execute("document.querySelector('.pc-line .switch').click(); return true"));
  ASSERT_TRUE(wait("return !document.querySelector('.pc-line .switch').disabled"));
  EXPECT_TRUE(service_->sees(R"("cmd":"protect")"));

  click(".titlebar [data-action=settings]");
  ASSERT_TRUE(wait("return !!document.querySelector('.segmented')"));
  click(".segmented [role=radio]:nth-child(2)");
  click(".titlebar [data-action=privacy]");
  ASSERT_TRUE(wait("return document.querySelectorAll('.pc-line').length >= 5 && "
                   "document.querySelector('.panel-head h2').textContent === 'Проверка приватности'"));
  shot("frontend-privacy-ru");

  // Asking the assistant about the result sends the question with the lines.
  backend_.on("GET", "/v1/assistant", {.body = R"({"enabled":true,"used":0,"limit":20})"});
  backend_.on("POST", "/v1/assistant", {.body = R"({"reply":"Всё в порядке, но включите VPN.","refused":false,"actions":[],"used":1,"limit":20})"});
  click(".pc-footer .btn-primary");
  ASSERT_TRUE(wait("return [...document.querySelectorAll('.bubble-assistant')].some(e => e.textContent === 'Всё в порядке, но включите VPN.')"));
  shot("frontend-assistant-ru");
  const auto asked = last_question();
  EXPECT_NE(asked.body.find("Объясни результаты проверки приватности"), std::string::npos) << asked.body;
  EXPECT_NE(asked.body.find(R"("id":"ip","state":"bad")"), std::string::npos) << asked.body;
}

// A country name of 40 letters with no blank to break it: the location button and the picker cut
// it short, the status line wraps it.
constexpr const char* kLongCountry = "Llanfairpwllgwyngyllgogerychwyrndrobwlll";

TEST_F(FrontendTest, EveryScreenInRussianWithTheLongestTexts) {
  EXPECT_EQ(driver_->execute("return [innerWidth, innerHeight]").value_or(json::Json()), json::Json::array({400, 660}));
  // The backend's list now holds a country whose name the page has no region name for; the page
  // starts again in Russian and takes the list over.
  backend_.on("GET", "/v1/servers",
              {.body = R"({"premium":[[1,"Germany S1","de1.example.test"],[3,"Netherlands S1","nl1.example.test"],)"
                       R"([6,")" + std::string(kLongCountry) + R"( S1","ll1.example.test"]]})"});
  backend_.on("GET", "/v1/assistant", {.body = R"({"enabled":true,"used":2,"limit":20})"});
  backend_.on("POST", "/v1/assistant",
              {.body = R"({"reply":"Готово: VPN отключится через полчаса, аварийный выключатель и блокировка рекламы включены.",)"
                       R"("refused":false,"actions":[{"type":"timer","minutes":30},{"type":"protect","killSwitch":true,"blockAds":true},)"
                       R"({"type":"rotate","everyMinutes":21,"countries":["xx"]}],"used":3,"limit":20})"});
  ASSERT_TRUE(driver_->execute("localStorage.setItem('tunvexor.lang', 'ru'); location.reload(); return true"));
  ASSERT_TRUE(wait("const b = document.querySelector('.location'); return document.documentElement.lang === 'ru' && "
                   "!!b && !b.disabled && !!document.querySelector('.tb-premium')",
                   20s));
  const std::string long_name = json::Json(kLongCountry).dump();
  // Clicks `open`, waits until `shown` holds and saves the screen as `name`.
  const auto screen = [this](const std::string& open, const std::string& shown, const std::string& name) {
    click(open);
    if (::testing::Test::HasFatalFailure()) return false;
    if (!wait(shown, 15s)) return false;
    shot(name);
    return true;
  };

  click(".location");
  ASSERT_TRUE(wait("return [...document.querySelectorAll('.country-name')].some(e => e.textContent === " + long_name + ")"));
  ASSERT_TRUE(driver_->execute("[...document.querySelectorAll('.country-row')].find(r => r.textContent.includes(" + long_name +
                               ")).click(); return true"));
  ASSERT_TRUE(wait("return !document.querySelector('.picker')"));
  // Cut short (clipped) before "Сменить ›", whole in its title.
  EXPECT_EQ(driver_->execute("const e = document.querySelector('.location .wide-text span');"
                             "const change = document.querySelector('.location .change').getBoundingClientRect();"
                             "return [e.title, e.scrollWidth > e.clientWidth, getComputedStyle(e).overflowX,"
                             " e.getBoundingClientRect().right <= change.left, change.right <= innerWidth]")
                .value_or(json::Json()),
            json::Json::array({kLongCountry, true, "hidden", true, true}));
  EXPECT_EQ(text(".location .wide-text .small"), "Премиум");
  shot("frontend-ru-main-long");
  ASSERT_TRUE(screen(".location", "return [...document.querySelectorAll('.badge')].some(e => e.textContent === 'выбрана')",
                     "frontend-ru-picker-long"));
  click(".panel-head .close");

  ASSERT_TRUE(screen(".titlebar [data-action=settings]", "return !!document.querySelector('.account .devices')",
                     "frontend-ru-account-top"));
  EXPECT_EQ(text(".devices > p.small"), "Тариф работает не более чем на 3 устройствах. Удалите устройство, которым больше не пользуетесь, чтобы освободить место.");
  ASSERT_TRUE(driver_->execute("const b = document.querySelector('.panel-body'); b.scrollTop = b.scrollHeight; return true"));
  shot("frontend-ru-account-bottom");

  ASSERT_TRUE(screen(".titlebar [data-action=privacy]", "return document.querySelectorAll('.pc-line').length >= 5",
                     "frontend-ru-privacy-off"));
  click(".panel-head .close");
  ASSERT_TRUE(screen(".ai-button",
                     "return (document.querySelector('.quota') || {}).textContent === 'На сегодня осталось 18 вопросов из 20'",
                     "frontend-ru-assistant-hello"));
  type(".assistant textarea", "Отключи VPN через полчаса и включи всю защиту");
  click(".composer .btn-primary");
  ASSERT_TRUE(wait("return [...document.querySelectorAll('.action-label')].map(e => e.textContent.trim()).join('|') === "
                   "'VPN отключится через 30 мин|Аварийный выключатель включён · Блокировка рекламы включена|Новая страна раз в 21 мин'"));
  ASSERT_TRUE(wait("return !document.querySelector('.typing')"));
  shot("frontend-ru-assistant-answer");
  click(".panel-head .close");

  // No tunnel to be had: the error banner.
  ASSERT_TRUE(screen(".power", "return !!document.querySelector('.banner-error')", "frontend-ru-main-error"));
  EXPECT_EQ(text(".banner-error p"), "Не удалось подключиться. Попробуйте снова или выберите другую страну.");

  // Connecting, then connected to the long-named country: the status line, speeds, the scenario strip.
  service_->set_tunnel(CountingService::Tunnel::connecting);
  click(".power");
  ASSERT_TRUE(wait("return document.querySelector('.headline').textContent === 'Подключение…' && "
                   "document.querySelector('.timer').textContent.startsWith('1 с')", 10s));
  EXPECT_EQ(text(".subline"), std::string("Подключаемся: ") + kLongCountry);
  shot("frontend-ru-main-connecting");
  service_->set_tunnel(CountingService::Tunnel::on_connect);
  ASSERT_TRUE(wait("return document.querySelector('.headline').textContent === 'Защищено'", 30s));
  ASSERT_TRUE(wait("return [...document.querySelectorAll('.speed-value')].every(e => !e.textContent.startsWith('–'))"));
  EXPECT_EQ(text(".subline"), std::string("Подключено: ") + kLongCountry);
  EXPECT_NE(text(".speed .small").find("Скачивание"), std::string::npos) << text(".speed .small");
  EXPECT_EQ(driver_->execute("return document.querySelector('.power').getAttribute('aria-label')").value_or(""), "Отключить VPN");
  shot("frontend-ru-main-connected");
  ASSERT_TRUE(screen(".location", "return [...document.querySelectorAll('.badge')].some(e => e.textContent === 'подключена')",
                     "frontend-ru-picker-connected"));
  click(".panel-head .close");
  ASSERT_TRUE(screen(".titlebar [data-action=privacy]",
                     "return document.querySelectorAll('.pc-line').length >= 5 && !document.querySelector('.pc-lines.dimmed')",
                     "frontend-ru-privacy-connected"));
  EXPECT_TRUE(driver_->execute("return [...document.querySelectorAll('.pc-line')].some(e => e.textContent.includes('остановлен 1 221 запрос'))")
                  .value_or(false));
  click(".panel-head .close");

  // The tunnel drops and the kill switch holds the internet closed.
  service_->set_tunnel(CountingService::Tunnel::blocked);
  ASSERT_TRUE(wait("return !!document.querySelector('.banner-warn')", 15s));
  EXPECT_EQ(text(".subline"), "Интернет приостановлен");
  shot("frontend-ru-main-blocked");
  ASSERT_TRUE(screen(".titlebar [data-action=privacy]",
                     "return [...document.querySelectorAll('.pc-line')].some(e => e.textContent.includes('Интернет приостановлен'))",
                     "frontend-ru-privacy-blocked"));
}

}  // namespace
}  // namespace tvx::test
