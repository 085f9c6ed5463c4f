#pragma once
// What the DNS proxy reads of a message it forwards: whether it is a response, whether an
// upstream's datagram answers the query that was sent, how large a UDP answer the client takes,
// and the truncated answer that sends the client over to TCP.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tvx::service {

constexpr std::size_t kDnsHeader = 12;
// What every client takes over UDP, EDNS or not.
constexpr std::size_t kPlainUdpAnswer = 512;
// The largest UDP answer the proxy passes on, whatever the client offers.
constexpr std::size_t kUdpAnswerLimit = 4096;

// The response flag is set: such a message is never answered, or the proxy could be made to
// answer itself (or an upstream) in a loop.
inline bool is_response(std::span<const std::uint8_t> message) {
  return message.size() > 2 && (message[2] & 0x80) != 0;
}

// The end of the single question of `message` (its name in plain labels, then type and class);
// nothing when there is not exactly one or it does not parse.
std::optional<std::size_t> question_end(std::span<const std::uint8_t> message);

// Whether `reply` (at least a header; a longer datagram's first bytes are enough) is the answer to
// `query`: the same id, and, where the query holds one question, the same question (the name
// without regard to ASCII case) or none at all, as some servers send with an error.
bool answers_query(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply);

// The largest UDP answer the client of `query` takes: the payload size of its EDNS record (512
// at least), 512 without one, never more than kUdpAnswerLimit.
std::size_t udp_answer_limit(std::span<const std::uint8_t> query);

// Turns a reply that `answers_query` took into its truncated form, where it lies: the header with
// the truncated bit set and no records, then the question if it has one. Gives the new length.
std::size_t truncate_reply(std::span<std::uint8_t> reply);

}  // namespace tvx::service
