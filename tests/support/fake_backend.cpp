/*
 * Runs a small HTTPS server inside the test process that answers from scripts and records what it
 * was asked. The first use makes throwaway certificates with the openssl tool; the constructor
 * then listens on loopback and starts an accepting thread, which gives each connection a thread of
 * its own. That thread reads one request, picks its answer, records the request, then sends the
 * answer or breaks off as scripted. One mutex guards the scripts, records, open sockets and stop
 * flag, and one condition variable signals both new records and stopping.
 */
#include "support/fake_backend.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/text.hpp"

namespace tvx::test {
namespace {

// The command goes through the shell, so arguments with spaces need quotes. Its output is
// discarded, and any result but 0 throws with the command's text.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void make_ca(const std::string& dir, const std::string& name) {
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + name +
      "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " + dir +
      "/" + name + ".key -out " + dir + "/" + name + ".pem");
}

// Needs ca.pem and ca.key in the folder, so make_ca must have run for "ca" first. The names go in
// through the .ext file at signing, because openssl x509 -req does not take extensions over from
// the request by default.
void make_leaf(const std::string& dir, const std::string& name, const std::string& san) {
  const std::string base = dir + "/" + name;
  std::ofstream(base + ".ext") << "subjectAltName=" << san << "\nextendedKeyUsage=serverAuth\n";
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name + "' -keyout " + base +
      ".key -out " + base + ".csr");
  run("openssl x509 -req -days 2 -in " + base + ".csr -CA " + dir + "/ca.pem -CAkey " + dir +
      "/ca.key -CAcreateserial -extfile " + base + ".ext -out " + base + ".pem");
}

struct PkiHolder {
  TestPki pki;
  PkiHolder() {
    pki.dir = "/tmp/tvx-pki-" + std::to_string(::getpid());
    std::filesystem::remove_all(pki.dir);
    std::filesystem::create_directories(pki.dir);
    make_ca(pki.dir, "ca");
    make_ca(pki.dir, "other-ca");
    std::string names = "IP:127.0.0.1,DNS:localhost";
    for (const char* host : kLookupHosts) names += std::string(",DNS:") + host;
    make_leaf(pki.dir, "server", names);
    make_leaf(pki.dir, "wrong-name", "DNS:other.invalid");
    pki.ca_file = pki.dir + "/ca.pem";
    pki.other_ca_file = pki.dir + "/other-ca.pem";
    pki.cert_file = pki.dir + "/server.pem";
    pki.key_file = pki.dir + "/server.key";
    pki.wrong_name_cert = pki.dir + "/wrong-name.pem";
    pki.wrong_name_key = pki.dir + "/wrong-name.key";
  }
  ~PkiHolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(pki.dir, ec);
  }
};

bool write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

const TestPki& TestPki::get() {
  static PkiHolder holder;
  return holder.pki;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::iequals_ascii(k, name)) return v;
  return std::nullopt;
}

std::size_t RecordedRequest::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += text::iequals_ascii(h.first, name) ? 1 : 0;
  return n;
}

struct FakeBackend::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() { SSL_CTX_free(ctx); }
};

FakeBackend::FakeBackend(ServerCert cert, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  // This holds for the whole process: writing to a connection the client has closed then fails
  // with an error instead of killing the test.
  std::signal(SIGPIPE, SIG_IGN);
  const TestPki& pki = TestPki::get();
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  const std::string& cert_file = cert == ServerCert::Trusted ? pki.cert_file : pki.wrong_name_cert;
  const std::string& key_file = cert == ServerCert::Trusted ? pki.key_file : pki.wrong_name_key;
  if (!impl_->ctx || SSL_CTX_use_certificate_chain_file(impl_->ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("fake backend: cannot load the certificate");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("fake backend: cannot listen");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

FakeBackend::~FakeBackend() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutdown wakes threads blocked in a read or write. Closing stays with handle, which takes
    // the descriptor off the list under the same mutex, so a number already reused is not shut
    // down here.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  // The acceptor is joined first: once it has ended, connections_ no longer grows and can be
  // walked without the lock. The lock must be free by now, since the handlers take it to finish.
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void FakeBackend::on(std::string method, std::string path, Answer answer) {
  on_sequence(std::move(method), std::move(path), {std::move(answer)});
}

void FakeBackend::on_sequence(std::string method, std::string path, std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  // Dropping the maker lets the latest call win, as answer_for looks at the makers first. The key
  // is copied here because the next line moves its parts.
  makers_.erase({method, path});
  script_[{std::move(method), std::move(path)}] = std::deque<Answer>(answers.begin(), answers.end());
}

void FakeBackend::on_each(std::string method, std::string path, std::function<Answer()> answer) {
  std::lock_guard lock(mutex_);
  script_.erase({method, path});
  makers_[{std::move(method), std::move(path)}] = std::move(answer);
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeBackend::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

Answer FakeBackend::answer_for(const std::string& method, const std::string& path) {
  std::unique_lock lock(mutex_);
  if (auto made = makers_.find({method, path}); made != makers_.end()) {
    // The maker is copied so that it can run without the lock, even if the script for this path is
    // replaced meanwhile.
    auto make = made->second;
    lock.unlock();  // the maker may take its time
    return make();
  }
  auto it = script_.find({method, path});
  if (it == script_.end() || it->second.empty())
    return Answer{.status = 501, .body = R"({"message":"no answer scripted for )" + method + " " + path + "\"}"};
  Answer a = it->second.front();
  // Answers A and B come out as A, B, B, B, since the last one is not popped. An empty sequence
  // gets the 501 above.
  if (it->second.size() > 1) it->second.pop_front();
  return a;
}

bool FakeBackend::sleep_unless_stopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // True when the full time has passed, false when the backend is stopping. The notification for a
  // recorded request also wakes this wait, but the predicate sends it back to sleep.
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

void FakeBackend::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{10, 0};  // no connection keeps the server waiting for long
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::lock_guard lock(mutex_);
    // The destructor may have set the flag since the poll returned. Its shutdown pass did not see
    // this socket, so the socket is closed here and gets no thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd, port = ntohs(peer.sin_port)] { handle(fd, port); });
  }
}

void FakeBackend::handle(int fd, std::uint16_t client_port) {
  SSL* ssl = SSL_new(impl_->ctx);
  SSL_set_fd(ssl, fd);
  auto finish = [&] {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
    ::close(fd);
  };
  if (SSL_accept(ssl) != 1) return finish();

  std::string data;
  char buf[16384];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0 || data.size() > (1u << 20)) return finish();
    data.append(buf, static_cast<std::size_t>(n));
  }
  RecordedRequest req;
  req.client_port = client_port;
  std::string_view head(data.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  // The target lies between the first and the last space: in "GET /info/json HTTP/1.1" these are
  // at 3 and 14, which gives the 10 characters from 4 on.
  auto sp2 = request_line.rfind(' ');
  req.method = std::string(request_line.substr(0, sp1));
  req.path = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t length = 0;
  // pos stands on the CRLF before the line to read, hence the + 2. The head was cut before its
  // final blank line, so the last header finds no further CRLF and takes the rest.
  for (std::size_t pos = line_end; pos != std::string_view::npos && pos < head.size();) {
    auto next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      req.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
      if (text::iequals_ascii(req.headers.back().first, "Content-Length"))
        length = std::stoul(req.headers.back().second);
    }
    pos = next;
  }
  // The reads above may have brought part of the body along, so only the remainder is read below.
  // A client that closes or stalls early leaves a shorter body on record.
  req.body = data.substr(head_end + 4);
  while (req.body.size() < length) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  // The answer is chosen before the request is recorded, so wait_for_requests does not count a
  // request whose maker is still running.
  Answer answer = answer_for(req.method, req.path);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(req));
  }
  changed_.notify_all();

  if (answer.delay.count() > 0 && !sleep_unless_stopped(answer.delay)) return finish();
  if (answer.close_without_answer) return finish();
  if (answer.reset_after_request) {
    // No TLS close: a zero linger makes the close a reset.
    const linger hard{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    SSL_free(ssl);
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
    ::close(fd);
    return;
  }
  // Content-Length gives the full body size even when less will be sent, so the client can tell a
  // stalled or cut answer from a complete one.
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\nContent-Length: " +
                    std::to_string(answer.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  if (answer.stall_after_head) {
    // The division rounds down: of an 11-byte body, 5 bytes go out. The silence that follows lasts
    // 60 seconds unless the destructor ends it.
    write_all(ssl, out + answer.body.substr(0, answer.body.size() / 2));
    sleep_unless_stopped(std::chrono::seconds(60));
    return finish();
  }
  if (answer.close_after) {
    // substr stops at the end of the body, so a count above its size sends all of it, and 0 sends
    // just the head.
    write_all(ssl, out + answer.body.substr(0, *answer.close_after));
    return finish();
  }
  write_all(ssl, out + answer.body);
  finish();
}

// Port 0 lets the kernel choose, and getsockname reads the choice back before the close. The
// socket never listens, so nothing accepts there unless another program takes the port later.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tvx::test
