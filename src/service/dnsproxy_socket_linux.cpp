#include "service/dnsproxy_socket.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tvx::service::dns_socket {

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

std::expected<std::size_t, std::error_code> receive(int fd, std::span<std::uint8_t> buffer) {
  // MSG_TRUNC: the datagram's own length, even where the buffer took only its start.
  ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

bool send(int fd, std::span<const std::uint8_t> message) {
  ssize_t n = ::send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(message.size());
}

bool send_to(int fd, std::span<const std::uint8_t> message, const asio::ip::udp::endpoint& to) {
  ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                       static_cast<socklen_t>(to.size()));
  return n == static_cast<ssize_t>(message.size());
}

void reuse_port(asio::ip::udp::socket& socket, std::error_code& ec) {
  socket.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
}

void raise_descriptor_limit(std::size_t needed) {
  rlimit now{};
  if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur >= needed) return;
  now.rlim_cur = std::min<rlim_t>(needed, now.rlim_max);
  setrlimit(RLIMIT_NOFILE, &now);
}

struct DatagramBatch::Storage {
  std::array<std::array<std::uint8_t, kBuffer>, kSize> buffers;
  std::array<sockaddr_storage, kSize> names;
  std::array<iovec, kSize> iovs;
  std::array<mmsghdr, kSize> headers;
  std::array<mmsghdr, kSize> out;
  std::size_t answers = 0;
};

DatagramBatch::DatagramBatch() : storage_(std::make_unique<Storage>()) {}
DatagramBatch::~DatagramBatch() = default;

std::expected<std::size_t, std::error_code> DatagramBatch::receive(int fd) {
  Storage& s = *storage_;
  for (std::size_t i = 0; i < kSize; ++i) {
    s.iovs[i] = {s.buffers[i].data(), s.buffers[i].size()};
    s.headers[i] = {};
    s.headers[i].msg_hdr.msg_name = &s.names[i];
    s.headers[i].msg_hdr.msg_namelen = sizeof(s.names[i]);
    s.headers[i].msg_hdr.msg_iov = &s.iovs[i];
    s.headers[i].msg_hdr.msg_iovlen = 1;
  }
  s.answers = 0;
  int n = ::recvmmsg(fd, s.headers.data(), kSize, MSG_DONTWAIT, nullptr);
  if (n < 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

std::optional<std::span<std::uint8_t>> DatagramBatch::message(std::size_t i) {
  Storage& s = *storage_;
  if (s.headers[i].msg_hdr.msg_flags & MSG_TRUNC) return std::nullopt;
  return std::span<std::uint8_t>(s.buffers[i].data(), s.headers[i].msg_len);
}

asio::ip::udp::endpoint DatagramBatch::sender(std::size_t i) const {
  const Storage& s = *storage_;
  asio::ip::udp::endpoint from;
  std::memcpy(from.data(), &s.names[i], std::min<std::size_t>(s.headers[i].msg_hdr.msg_namelen, from.capacity()));
  from.resize(s.headers[i].msg_hdr.msg_namelen);
  return from;
}

void DatagramBatch::answer(std::size_t i, std::size_t size) {
  Storage& s = *storage_;
  s.iovs[i].iov_len = size;
  mmsghdr& out = s.out[s.answers++];
  out = {};
  out.msg_hdr.msg_name = &s.names[i];
  out.msg_hdr.msg_namelen = s.headers[i].msg_hdr.msg_namelen;
  out.msg_hdr.msg_iov = &s.iovs[i];
  out.msg_hdr.msg_iovlen = 1;
}

void DatagramBatch::send_answers(int fd) {
  Storage& s = *storage_;
  std::size_t sent = 0;
  while (sent < s.answers) {
    int n = ::sendmmsg(fd, s.out.data() + sent, static_cast<unsigned>(s.answers - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
    sent += n > 0 ? static_cast<std::size_t>(n) : 1;
  }
  s.answers = 0;
}

}  // namespace tvx::service::dns_socket
