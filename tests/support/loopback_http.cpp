// The loopback HTTP server: one connection at a time, bounded reads, "Connection: close".
#include "support/loopback_http.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/content_type.hpp"

namespace tvx::test {

LoopbackHttp::LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, which getsockname reads back for url().
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because run() uses fd_ at once.
  thread_ = std::thread([this] { run(); });
}

LoopbackHttp::~LoopbackHttp() {
  // run() looks at the flag between connections and after each 100 ms poll. The socket is closed
  // only after the join, so the thread cannot poll a closed descriptor.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void LoopbackHttp::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++connections_;
    serve(c);
    ::close(c);
  }
}

// Gives up without an answer when the headers do not end within about 64 KiB, after 2 seconds of
// silence or when the peer closes. Such a connection counts in connections_ but not in requests_.
void LoopbackHttp::serve(int c) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return;
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  if (request.find("\r\n\r\n") == std::string::npos) return;
  ++requests_;
  // "GET /a.html?x=1 HTTP/1.1" gives sp = 3 and end = 15, so the path is "/a.html?x=1", then
  // "/a.html" without its query.
  const auto sp = request.find(' ');
  const auto end = request.find(' ', sp + 1);
  std::string path = request.substr(sp + 1, end - sp - 1);
  path = path.substr(0, path.find('?'));
  // Runs on the server's thread, so state that the handler shares with the test needs its own
  // locking.
  const HttpAnswer a = handler_(path);
  const std::string out = "HTTP/1.1 " + std::to_string(a.status) + (a.status == 200 ? " OK" : " Error") +
                          "\r\nContent-Type: " + a.content_type + "\r\nContent-Length: " + std::to_string(a.body.size()) +
                          "\r\n" + a.extra_headers + "Connection: close\r\n\r\n" + a.body;
  (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
}

LoopbackHttp::Handler folder_handler(std::string root) {
  return [root = std::filesystem::path(std::move(root))](const std::string& path) {
    const auto type = shell::content_type_for(path);
    // The leading slash goes, because appending an absolute path would replace root.
    const auto file = root / path.substr(path.empty() ? 0 : 1);
    if (!type || path.find("..") != std::string::npos || !std::filesystem::is_regular_file(file)) {
      return HttpAnswer{404, "text/plain", "not found\n", {}};
    }
    std::ifstream in(file, std::ios::binary);
    return HttpAnswer{200, std::string(*type), {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}, {}};
  };
}

}  // namespace tvx::test
