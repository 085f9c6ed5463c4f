#pragma once
// For tests only: an in-memory shell that records events and calls in the order they happen and
// checks that tray and window calls run on the "main thread" (inside run_on_main).
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/app_shell.hpp"

namespace tvx::client::testing {

class RecordingShell : public AppShell {
 public:
  bool has_tray = true;
  bool has_window = true;
  bool fail_emit = false;
  bool fail_tray = false;
  bool fail_window = false;
  bool fail_menu = false;
  bool fail_link = false;  // the opener fails as a system without a browser would

  // "event NAME PAYLOAD", "tooltip TEXT", "menu ID=TEXT|-|…" (a separator as "-"), "unminimize",
  // "show", "focus", "open URL", "exit CODE", in order.
  std::vector<std::string> calls() const {
    std::lock_guard l(record_mutex_);
    return calls_;
  }
  // Only the events, as "NAME PAYLOAD".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (c.starts_with("event ")) out.push_back(c.substr(6));
    }
    return out;
  }
  std::vector<json::OrderedJson> payloads(std::string_view event) const {
    std::vector<json::OrderedJson> out;
    std::lock_guard l(record_mutex_);
    for (const auto& [name, payload] : payloads_) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }
  bool off_main_use() const { return off_main_; }
  // The code of the first exit request, or none.
  std::optional<int> exit_code() const {
    std::lock_guard l(record_mutex_);
    return exit_code_;
  }
  void clear() {
    std::lock_guard l(record_mutex_);
    calls_.clear();
    payloads_.clear();
  }

  std::expected<void, std::string> emit(std::string_view event, const json::OrderedJson& payload) override {
    record("event " + std::string(event) + " " + json::write_compact(payload));
    {
      std::lock_guard l(record_mutex_);
      payloads_.emplace_back(std::string(event), payload);
    }
    if (fail_emit) return std::unexpected("the page is gone");
    return {};
  }

  void run_on_main(std::function<void()> fn) override {
    if (on_main_) {
      fn();
      return;
    }
    std::lock_guard l(main_mutex_);
    on_main_ = true;
    fn();
    on_main_ = false;
  }

  void request_exit(int code) override {
    record("exit " + std::to_string(code));
    std::lock_guard l(record_mutex_);
    if (!exit_code_) exit_code_ = code;
  }

  TrayIcon* tray_by_id(std::string_view id) override {
    check_main();
    return has_tray && id == "main" ? &tray_ : nullptr;
  }
  AppWindow* window_by_label(std::string_view label) override {
    check_main();
    return has_window && label == "main" ? &window_ : nullptr;
  }
  // Records the address; like the real opener it takes only http and https addresses.
  std::expected<void, std::string> open_link(const std::string& url) override {
    if (!url.starts_with("http://") && !url.starts_with("https://")) return std::unexpected("not a web address");
    record("open " + url);
    if (fail_link) return std::unexpected("no browser is set up");
    return {};
  }
  // The menu last set on the tray, if any.
  TrayMenu menu() const {
    std::lock_guard l(record_mutex_);
    return menu_;
  }

 private:
  struct Tray : TrayIcon {
    RecordingShell* shell;
    explicit Tray(RecordingShell* s) : shell(s) {}
    std::expected<void, std::string> set_tooltip(const std::string& text) override {
      return shell->step("tooltip " + text, shell->fail_tray);
    }
    std::expected<void, std::string> set_menu(const TrayMenu& menu) override {
      std::string line = "menu";
      for (const auto& e : menu) line += e.separator ? std::string(" -") : " " + e.id + "=" + e.text;
      auto done = shell->step(line, shell->fail_menu);
      if (done) {
        std::lock_guard l(shell->record_mutex_);
        shell->menu_ = menu;
      }
      return done;
    }
  };
  struct Window : AppWindow {
    RecordingShell* shell;
    explicit Window(RecordingShell* s) : shell(s) {}
    std::expected<void, std::string> unminimize() override { return shell->step("unminimize", shell->fail_window); }
    std::expected<void, std::string> show() override { return shell->step("show", shell->fail_window); }
    std::expected<void, std::string> set_focus() override { return shell->step("focus", shell->fail_window); }
  };

  std::expected<void, std::string> step(std::string what, bool fail) {
    check_main();
    record(std::move(what));
    if (fail) return std::unexpected("the shell refused");
    return {};
  }
  void check_main() {
    if (!on_main_) off_main_ = true;
  }
  void record(std::string what) {
    std::lock_guard l(record_mutex_);
    calls_.push_back(std::move(what));
  }

  Tray tray_{this};
  Window window_{this};
  std::mutex main_mutex_;
  static inline thread_local bool on_main_ = false;
  std::atomic<bool> off_main_{false};
  mutable std::mutex record_mutex_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, json::OrderedJson>> payloads_;
  TrayMenu menu_;
  std::optional<int> exit_code_;
};

}  // namespace tvx::client::testing
