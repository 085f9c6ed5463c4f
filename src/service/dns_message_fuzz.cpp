// The proxy's readers of queries and upstream replies on arbitrary bytes: the first half of the
// input as the query, the rest as the reply. None may read outside its message, and a truncated
// reply is never longer than the reply it came from.
#include <cstdlib>
#include <vector>

#include "service/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tvx::service;
  const std::span<const std::uint8_t> query(data, size / 2);
  std::vector<std::uint8_t> reply(data + size / 2, data + size);
  const std::size_t limit = udp_answer_limit(query);
  if (limit < kPlainUdpAnswer || limit > kUdpAnswerLimit) std::abort();
  if (auto end = question_end(query); end && *end > query.size()) std::abort();
  if (reply.size() >= kDnsHeader && answers_query(query, reply)) {
    const std::size_t cut = truncate_reply(reply);
    if (cut < kDnsHeader || cut > reply.size() || (reply[2] & 0x02) == 0) std::abort();
  }
  return 0;
}
