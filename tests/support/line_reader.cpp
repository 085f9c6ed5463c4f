/*
 * Buffers a descriptor's output in pending_ and cuts it into lines; what follows the first line
 * feed waits there for the next call.
 */
#include "support/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

namespace tvx::test {

std::string LineReader::line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pending_.find('\n') == std::string::npos) {
    // Recomputed on each round, so output that trickles in cannot stretch the wait past the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buffer[4096];
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n <= 0) return {};
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  std::string first = pending_.substr(0, pending_.find('\n'));
  // From "ab\ncd" this removes three bytes and keeps "cd".
  pending_.erase(0, first.size() + 1);
  return first;
}

}  // namespace tvx::test
