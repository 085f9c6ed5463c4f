#pragma once
// A small HTTP/1.1 server on a free loopback port for tests and benchmarks: each request's path
// goes to a handler; it counts the connections and the requests it saw.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace tvx::test {

struct HttpAnswer {
  int status = 200;
  std::string content_type = "text/html";
  std::string body;
  std::string extra_headers;  // full "Name: value\r\n" lines
};

class LoopbackHttp {
 public:
  using Handler = std::function<HttpAnswer(const std::string& path)>;
  explicit LoopbackHttp(Handler handler);
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  void run();
  void serve(int fd);
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Serves the files of a folder (GET only, known content types, nothing outside the folder).
LoopbackHttp::Handler folder_handler(std::string root);

}  // namespace tvx::test
