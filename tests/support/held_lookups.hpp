#pragma once
// Outside services that hold every answer until told: the public-address, IPv6 and leak-test
// lookups of the application and the assistant's question, on one fake backend. What a test or
// benchmark needs to keep the outside lookups busy while it drives the service's commands.
//
//   test::HeldLookups held(backend);              // every lookup now waits
//   ... start privacy_check, public_ip, assistant_ask; held.wait_entered(5) ...
//   held.release();                               // they all answer (also in the destructor)
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "client/privacy.hpp"
#include "support/fake_backend.hpp"

namespace tvx::test {

class HeldLookups {
 public:
  // Scripts the backend's lookup paths (under /info, /country, /echo-a, /echo-b, /echo6 and /leak)
  // and POST /v1/assistant. A held answer waits at most `limit`.
  explicit HeldLookups(FakeBackend& backend, std::chrono::milliseconds limit = std::chrono::seconds(20));
  ~HeldLookups() { release(); }
  HeldLookups(const HeldLookups&) = delete;
  HeldLookups& operator=(const HeldLookups&) = delete;

  // The outside services on that backend.
  const client::PrivacyServices& services() const { return services_; }
  // Waits (bounded) until `n` requests are being held; true when they are.
  bool wait_entered(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::size_t entered() const;
  // Lets every held and later request answer.
  void release();

 private:
  Answer held(std::string body);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t entered_ = 0;
  bool released_ = false;
  std::chrono::milliseconds limit_;
  client::PrivacyServices services_;
};

}  // namespace tvx::test
