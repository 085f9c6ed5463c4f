/*
 * Scripts the lookup paths with makers that block the backend's connection threads until release
 * or the time limit. A request passes through held, which counts it, wakes wait_entered and then
 * sleeps; both kinds of waiter share one condition variable.
 */
#include "support/held_lookups.hpp"

namespace tvx::test {

HeldLookups::HeldLookups(FakeBackend& backend, std::chrono::milliseconds limit) : limit_(limit) {
  const std::string b = backend.base();
  services_ = {b + "/info", b + "/country", b + "/echo-a", b + "/echo-b", b + "/echo6", b + "/leak", [](const auto&) {}};
  // The backend matches the request target exactly, query included, so the id in the last path
  // must equal the body given for /leak/id.
  const std::pair<const char*, const char*> answers[] = {
      {"/info/json", R"({"ip":"203.0.113.5","country":"SE","timezone":"Europe/Stockholm"})"},
      {"/country/", R"({"ip":"203.0.113.5","country":"SE"})"},
      {"/echo-a/", "203.0.113.5"},
      {"/echo-b/", "203.0.113.5"},
      {"/echo6/", "2001:db8::5"},
      {"/leak/id", "leak42"},
      {"/leak/dnsleak/test/leak42?json", "[]"},
  };
  for (const auto& [path, body] : answers) {
    backend.on_each("GET", path, [this, body = std::string(body)] { return held(body); });
  }
  backend.on_each("POST", "/v1/assistant", [this] { return held(R"({"reply":"held"})"); });
}

Answer HeldLookups::held(std::string body) {
  std::unique_lock l(mutex_);
  // Counted before the wait and never lowered, so the number also includes requests that have been
  // answered since.
  ++entered_;
  changed_.notify_all();
  changed_.wait_for(l, limit_, [this] { return released_; });
  return Answer{.body = std::move(body)};
}

bool HeldLookups::wait_entered(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock l(mutex_);
  return changed_.wait_for(l, limit, [&] { return entered_ >= n; });
}

std::size_t HeldLookups::entered() const {
  std::lock_guard l(mutex_);
  return entered_;
}

void HeldLookups::release() {
  {
    std::lock_guard l(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

}  // namespace tvx::test
