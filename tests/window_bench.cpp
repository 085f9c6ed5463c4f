// Benchmark, not a test: start to first paint and the memory (PSS) of the application with its
// web processes, side by side with WebKit's MiniBrowser showing the same built page over loopback
// HTTP. Both are started by WebKitWebDriver on a private Xvfb display; the figures are medians of
// a few runs, printed with their ratios.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "support/desktop.hpp"
#include "support/loopback_http.hpp"
#include "support/webdriver.hpp"

namespace {

using namespace std::chrono_literals;

// The kernel splits each shared page's size among the processes mapping it, so these values can be
// added up across a process tree. A process that has already gone, or whose file cannot be read,
// counts as 0.
long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    // Drops the rest of the line, so the next token read is again a key; the exact match passes
    // over longer keys such as "Pss_Anon:".
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

struct Run {
  double paint_ms = 0;
  double memory_mib = 0;
};

// Answers false at once while the title bar is missing, so the caller has to ask again. The second
// nested frame callback runs only after the frame of the first has been handled.
constexpr std::string_view kPainted =
    "const done = arguments[arguments.length - 1];"
    "if (!document.querySelector('.titlebar')) { done(false); return; }"
    "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));";

std::optional<Run> measure(const std::string& binary, const std::vector<std::string>& args, const std::string& url) {
  // Taken before the driver starts, so the paint time includes the start of the session and any
  // navigation.
  const auto t0 = std::chrono::steady_clock::now();
  auto driver = tvx::test::WebDriver::start(binary, args);
  if (!driver) {
    std::fprintf(stderr, "%s\n", driver.error().c_str());
    return std::nullopt;
  }
  auto& d = **driver;
  // A failed navigation is not reported here: the title bar then never appears and the loop below
  // gives up.
  if (!url.empty()) (void)d.navigate(url);
  bool painted = false;
  for (int i = 0; i < 600 && !painted; ++i) {
    auto v = d.execute_async(std::string(kPainted));
    // A failed call or a non-boolean answer counts as not painted yet.
    painted = v && v->is_boolean() && v->get<bool>();
    if (!painted) std::this_thread::sleep_for(5ms);
  }
  if (!painted) return std::nullopt;
  Run r;
  // Read before the settling pause, which therefore stays out of the figure.
  r.paint_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(1500ms);  // settled
  long kib = 0;
  kib += pss_kib(d.browser_pid());
  for (pid_t p : tvx::test::descendants_of(d.browser_pid())) kib += pss_kib(p);
  r.memory_mib = static_cast<double>(kib) / 1024.0;
  return r;
}

// Sorts its own copy. An even count gives the upper of the two middle values: of 10, 20, 30, 40 it
// returns 30.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (!tvx::test::kAutomationBuilt) {
    std::fprintf(stderr, "window_bench: %s (the driver needs it): build the bench preset\n", tvx::test::kNoAutomation);
    return 2;
  }
  // Text that is not a number becomes 0 in atoi and is raised to one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto desktop = tvx::test::DesktopSession::start({.window_manager = false});
  if (!desktop) {
    std::fprintf(stderr, "%s\n", desktop.error().c_str());
    return 1;
  }
  tvx::test::LoopbackHttp page(tvx::test::folder_handler(TVX_WEB_DIST));
  const std::string minibrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

  std::vector<double> app_paint, app_mem, mb_paint, mb_mem;
  // The two browsers take turns, so a slow change in machine load falls on both. A failed run is
  // dropped, and the sample counts may differ.
  for (int i = 0; i < runs; ++i) {
    if (auto r = measure(TVX_EXE, {"--automation"}, "")) {
      app_paint.push_back(r->paint_ms);
      app_mem.push_back(r->memory_mib);
    }
    if (auto r = measure(minibrowser, {"--automation"}, page.url("/index.html"))) {
      mb_paint.push_back(r->paint_ms);
      mb_mem.push_back(r->memory_mib);
    }
  }
  if (app_paint.empty() || mb_paint.empty()) {
    std::fprintf(stderr, "window_bench: a browser did not paint\n");
    return 1;
  }
  const double ap = median(app_paint), am = median(app_mem), mp = median(mb_paint), mm = median(mb_mem);
  std::printf("%-28s %12s %12s\n", "median of runs", "first paint", "memory (PSS)");
  std::printf("%-28s %9.0f ms %8.1f MiB\n", "tunvexor (asset table)", ap, am);
  std::printf("%-28s %9.0f ms %8.1f MiB\n", "MiniBrowser (loopback HTTP)", mp, mm);
  // Below 1 favours the application: 300 ms against 400 ms prints 0.75.
  std::printf("%-28s %12.2f %12.2f\n", "ratio tunvexor / MiniBrowser", ap / mp, am / mm);
  std::printf("(%zu and %zu runs; start of the driver's session to the title bar painted)\n", app_paint.size(), mb_paint.size());
  return 0;
}
