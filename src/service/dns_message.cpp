/*
 * Walks DNS messages by offset, checking each step against the size, so malformed input ends in an
 * empty result or a default. One strict walk, question_end, takes plain labels only and serves
 * both the matching of replies and their truncation. A looser pair, skip_name and skip_record,
 * also steps over compression pointers to reach the additional section, where the client's UDP
 * size stands.
 */
#include "service/dns_message.hpp"

#include <algorithm>

namespace tvx::service {

namespace {

constexpr std::uint16_t kOptType = 41;

// The caller has checked that at + 1 lies inside the message.
std::uint16_t be16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}

// The offset just past the name at `p`, which may end in a compression pointer (records of the
// query's other sections are only stepped over, never read by name).
std::optional<std::size_t> skip_name(std::span<const std::uint8_t> m, std::size_t p) {
  while (p < m.size()) {
    const std::uint8_t b = m[p];
    if (b == 0) return p + 1;
    if ((b & 0xC0) == 0xC0) return p + 2 <= m.size() ? std::optional(p + 2) : std::nullopt;
    if (b > 63) return std::nullopt;
    p += 1 + b;
  }
  return std::nullopt;
}

// The offset past the record at `p`, and its type and class; nothing when it runs out.
struct Record {
  std::size_t end;
  std::uint16_t type, klass;
};
std::optional<Record> skip_record(std::span<const std::uint8_t> m, std::size_t p) {
  auto fixed = skip_name(m, p);
  // Ten fixed bytes follow the name: type, class, a four-byte TTL and the data length at +8.
  if (!fixed || *fixed + 10 > m.size()) return std::nullopt;
  const std::size_t end = *fixed + 10 + be16(m, *fixed + 8);
  if (end > m.size()) return std::nullopt;
  return Record{end, be16(m, *fixed), be16(m, *fixed + 2)};
}

char fold(std::uint8_t c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

}  // namespace

std::optional<std::size_t> question_end(std::span<const std::uint8_t> message) {
  const std::size_t n = message.size();
  if (n < kDnsHeader + 5 || be16(message, 4) != 1) return std::nullopt;
  std::size_t p = kDnsHeader;
  for (;;) {
    const std::uint8_t b = message[p];
    if (b == 0) return p + 5 <= n ? std::optional(p + 5) : std::nullopt;
    // Keeps the next length byte inside the message. For example.com p goes 12, 20, 24, and the
    // end is 29.
    if (b > 63 || p + 1 + b >= n) return std::nullopt;
    p += 1 + b;
  }
}

bool answers_query(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply) {
  if (query.size() < 2 || reply.size() < kDnsHeader || query[0] != reply[0] || query[1] != reply[1]) return false;
  const auto asked = question_end(query);
  // With no question to compare on either side, the id alone decides.
  if (!asked || be16(reply, 4) == 0) return true;
  const auto answered = question_end(reply);
  // Equal ends also keep every index below inside both messages.
  if (answered != asked) return false;
  const std::size_t name_end = *asked - 4;
  for (std::size_t i = kDnsHeader; i < name_end; ++i) {
    // Length bytes are at most 63, below 'A', so folding leaves them alone.
    if (fold(query[i]) != fold(reply[i])) return false;
  }
  return std::equal(query.begin() + static_cast<std::ptrdiff_t>(name_end), query.begin() + static_cast<std::ptrdiff_t>(*asked),
                    reply.begin() + static_cast<std::ptrdiff_t>(name_end));
}

std::size_t udp_answer_limit(std::span<const std::uint8_t> query) {
  if (query.size() < kDnsHeader) return kPlainUdpAnswer;
  std::size_t p = kDnsHeader;
  for (std::uint16_t i = be16(query, 4); i > 0; --i) {
    auto end = skip_name(query, p);
    if (!end || *end + 4 > query.size()) return kPlainUdpAnswer;
    p = *end + 4;
  }
  const std::size_t before_additional = std::size_t{be16(query, 6)} + be16(query, 8);
  const std::size_t records = before_additional + be16(query, 10);
  for (std::size_t i = 0; i < records; ++i) {
    auto record = skip_record(query, p);
    if (!record) break;
    if (i >= before_additional && record->type == kOptType) {
      // An OPT record carries the payload size in its class field: 100 gives 512, 65535 gives
      // 4096.
      return std::clamp<std::size_t>(record->klass, kPlainUdpAnswer, kUdpAnswerLimit);
    }
    p = record->end;
  }
  return kPlainUdpAnswer;
}

std::size_t truncate_reply(std::span<std::uint8_t> reply) {
  reply[2] |= 0x02;
  // Clears the three record counts but keeps the question count, which question_end reads next.
  std::fill(reply.begin() + 6, reply.begin() + static_cast<std::ptrdiff_t>(kDnsHeader), 0);
  if (auto end = question_end(reply)) return *end;
  // The question is cut off, so its count must go too.
  reply[4] = reply[5] = 0;
  return kDnsHeader;
}

}  // namespace tvx::service
