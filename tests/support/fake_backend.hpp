#pragma once
// A fake of the vendor's backend for tests: a real HTTPS server on 127.0.0.1 (a free port, or
// one given) with a certificate from a test CA made at test time. Each path answers as scripted; every request
// is recorded. One request per connection.
//
//   tvx::test::FakeBackend backend;
//   backend.on("GET", "/v1/account", {.status = 404, .body = R"({"error":"not_found"})"});
//   auto client = tvx::http::Client(tvx::client::backend_client_options(backend.ca_file()));
//   ... fetch_account(client, backend.base(), ...) ...
//   backend.requests()[0].header("Authorization")
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tvx::test {

// A test CA and the server certificates it signed, made once per process under a temporary
// folder that is removed at exit.
struct TestPki {
  std::string dir;
  std::string ca_file;          // the CA that signed the server certificates
  std::string other_ca_file;    // a CA that signed nothing here
  // For 127.0.0.1 and localhost, and the public-address and leak-test hosts (kLookupHosts) that
  // a test maps to 127.0.0.1 for the application.
  std::string cert_file, key_file;
  std::string wrong_name_cert, wrong_name_key;     // for "other.invalid" only

  static const TestPki& get();
};

struct Answer {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // beyond Content-Length
  std::chrono::milliseconds delay{0};  // wait before sending anything
  bool stall_after_head = false;       // send the head and half the body, then nothing more
  bool close_without_answer = false;   // read the request, close the connection
  bool reset_after_request = false;    // read the request, reset the connection
  std::optional<std::size_t> close_after{};  // send the head and this many body bytes, then close
};

struct RecordedRequest {
  std::string method;
  std::string path;  // the request target as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint16_t client_port = 0;

  std::optional<std::string> header(std::string_view name) const;  // first match, any case
  std::size_t count(std::string_view name) const;                   // how many such headers
};

enum class ServerCert { Trusted, WrongName };

// The hosts of the application's public-address and leak-test lookups.
inline constexpr const char* kLookupHosts[] = {"ipinfo.io",     "api.country.is", "api.ipify.org",
                                               "icanhazip.com", "api6.ipify.org", "bash.ws"};

class FakeBackend {
 public:
  // `port` 0: a free one.
  explicit FakeBackend(ServerCert cert = ServerCert::Trusted, std::uint16_t port = 0);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // Every later request for this method and path gets this answer. Unscripted requests get 501.
  void on(std::string method, std::string path, Answer answer);
  // The next requests get these answers in turn; the last one stays.
  void on_sequence(std::string method, std::string path, std::vector<Answer> answers);
  // Every later request gets what `answer` makes at the time (called on the connection's thread).
  void on_each(std::string method, std::string path, std::function<Answer()> answer);

  std::vector<RecordedRequest> requests() const;
  // Waits (bounded) until at least `n` requests were recorded.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& ca_file() const { return TestPki::get().ca_file; }

 private:
  struct Impl;
  void serve();
  void handle(int fd, std::uint16_t client_port);
  Answer answer_for(const std::string& method, const std::string& path);
  bool sleep_unless_stopped(std::chrono::milliseconds d);

  std::unique_ptr<Impl> impl_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, std::deque<Answer>> script_;
  std::map<std::pair<std::string, std::string>, std::function<Answer()>> makers_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
std::uint16_t closed_port();

}  // namespace tvx::test
