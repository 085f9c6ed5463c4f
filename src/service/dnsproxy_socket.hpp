#pragma once
// The system calls under the DNS proxy's UDP paths: datagrams read and sent without blocking, a
// batch per call on the listening sockets, and the process's descriptor limit.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include <asio/ip/udp.hpp>

namespace tvx::service::dns_socket {

// One datagram from a connected socket into `buffer`. Gives its whole length, which is more
// than `buffer.size()` when only its first bytes fitted.
std::expected<std::size_t, std::error_code> receive(int fd, std::span<std::uint8_t> buffer);
// Best effort; true when the whole message went.
bool send(int fd, std::span<const std::uint8_t> message);
bool send_to(int fd, std::span<const std::uint8_t> message, const asio::ip::udp::endpoint& to);

// Lets the proxy's own listening sockets share one address (the kernel spreads clients over them).
void reuse_port(asio::ip::udp::socket& socket, std::error_code& ec);

// Raises a lower soft limit of open descriptors towards `needed` (as far as the hard limit goes).
void raise_descriptor_limit(std::size_t needed);

// Up to kSize datagrams received with one call; answers written over the datagrams where they
// lie go back with one call, so the blocked path allocates nothing.
class DatagramBatch {
 public:
  static constexpr std::size_t kSize = 32;
  static constexpr std::size_t kBuffer = 4096;

  DatagramBatch();
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  std::expected<std::size_t, std::error_code> receive(int fd);
  // The i-th datagram, none when it was longer than the buffer.
  std::optional<std::span<std::uint8_t>> message(std::size_t i);
  asio::ip::udp::endpoint sender(std::size_t i) const;
  // The i-th datagram, now an answer of `size` bytes, goes back to its sender.
  void answer(std::size_t i, std::size_t size);
  // Best effort, as a single answer is: an answer the socket refuses is dropped, not the rest.
  void send_answers(int fd);

 private:
  struct Storage;
  std::unique_ptr<Storage> storage_;
};

}  // namespace tvx::service::dns_socket
