#include "support/frontend_fixture.hpp"

#include <fstream>
#include <iostream>
#include <thread>

namespace tvx::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void FrontendHarness::start_desktop() {
  auto desktop = DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error();
  desktop_ = std::move(*desktop);
}

void FrontendHarness::write_settings(const std::string& config_json, const std::string& server_file) {
  const auto data = desktop_->root() / "config" / "tunvexor";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  std::ofstream(data / "config.json") << config_json;
  std::ofstream(data / "servers_v3.json") << server_file;
}

void FrontendHarness::start_app(const Launch& launch) {
  // Two scripts, so no path is quoted twice: the outer one makes the mount namespace, the inner
  // one binds inside it and becomes the application.
  const auto inner = launch.folder / "app-mounts.sh";
  {
    std::ofstream out(inner);
    out << "set -e\n";
    for (const auto& m : launch.mounts) {
      out << "mkdir -p '" << (fs::is_directory(m.source) ? m.target : m.target.parent_path()).string() << "'\n"
          << "mount --bind '" << m.source.string() << "' '" << m.target.string() << "'\n";
    }
    out << "exec '" << TVX_EXE << "' \"$@\"\n";
  }
  const auto wrapper = launch.folder / "app.sh";
  {
    std::ofstream out(wrapper);
    out << "#!/bin/sh\nexec ";
    if (launch.mounts_of > 0) out << "nsenter --mount=/proc/" << launch.mounts_of << "/ns/mnt -- ";
    out << "unshare --mount --propagation private -- /bin/sh '" << inner.string() << "' \"$@\"\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  auto driver = WebDriver::start(wrapper.string(), {"--automation"});
  ASSERT_TRUE(driver) << driver.error();
  driver_ = std::move(*driver);
  // A loaded machine can take long for the first page and the account's first answers.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait("const b = document.querySelector('.location');"
                   "return !!b && !b.disabled && !!document.querySelector('.tb-premium')",
                   60s))
      << "the page did not become ready within "
      << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count() << " s";
}

void FrontendHarness::end_app() {
  if (::testing::Test::HasFailure() && driver_) {
    (void)driver_->save_screenshot(std::string("frontend-failed-") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::cerr << "driver and application output:\n" << driver_->output() << "\n";
  }
  driver_.reset();
  desktop_.reset();
}

std::string FrontendHarness::text(const std::string& css) {
  auto v = driver_->execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null",
                            json::Json::array({css}));
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

void FrontendHarness::await_element(const std::string& css) {
  ASSERT_TRUE(wait("return !!document.querySelector(" + json::Json(css).dump() + ")")) << css << " did not appear";
}

void FrontendHarness::click(const std::string& css) {
  ASSERT_NO_FATAL_FAILURE(await_element(css));
  // A click lands where the element is when it is sent: wait (bounded) until it is laid out and
  // enabled (a button the page has just rendered may not be yet) and nothing that moves it, such
  // as a panel sliding in, is still running.
  (void)wait("const e = document.querySelector(" + json::Json(css).dump() +
                 "); return !!e && e.getClientRects().length > 0 && !e.disabled &&"
                 " !document.getAnimations().some(a => a.playState === 'running' && a.effect &&"
                 " a.effect.target && a.effect.target.contains(e) && a.effect.getComputedTiming().endTime !== Infinity)",
             3s);
  auto e = driver_->find(css);
  ASSERT_TRUE(e) << css << ": " << e.error();
  auto c = driver_->click(*e);
  ASSERT_TRUE(c) << css << ": " << c.error();
}

bool FrontendHarness::click_until(const std::string& css, const std::string& done, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    if (i > 0 && wait(done, std::chrono::milliseconds(100))) return true;  // it came late
    click(css);
    if (::testing::Test::HasFatalFailure()) return false;
    if (wait(done, std::chrono::seconds(5))) return true;
  }
  return false;
}

void FrontendHarness::type(const std::string& css, const std::string& value) {
  ASSERT_NO_FATAL_FAILURE(await_element(css));
  auto v = driver_->execute(
      "const e = document.querySelector(arguments[0]); e.focus(); e.value = arguments[1];"
      "e.dispatchEvent(new Event('input', {bubbles: true})); return true",
      json::Json::array({css, value}));
  ASSERT_TRUE(v) << v.error();
}

bool FrontendHarness::wait(const std::string& script, std::chrono::milliseconds limit) {
  return driver_->wait_until(script, limit);
}

void FrontendHarness::shot(const std::string& name) {
  std::this_thread::sleep_for(400ms);  // the panels' slide has ended
  // and the page has painted what it shows now
  (void)driver_->execute_async("const done = arguments[arguments.length - 1];"
                               "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  auto s = driver_->save_screenshot(name);
  EXPECT_TRUE(s) << s.error();
}

}  // namespace tvx::test
