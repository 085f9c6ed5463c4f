// check_blocked on arbitrary datagrams: it must never read outside the message, and an answer
// is always the question with a fixed header.
#include <cstdlib>

#include "service/block_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::atomic<std::uint64_t> counter{0};
  auto answer = tvx::service::check_blocked({data, size}, counter);
  if (answer) {
    if (counter.load() != 1 || answer->size() > size || answer->size() < 17) std::abort();
    if ((*answer)[3] != 0x83 || (*answer)[4] != 0 || (*answer)[5] != 1) std::abort();
  } else if (counter.load() != 0) {
    std::abort();
  }
  return 0;
}
