// The proxy's readers of queries and replies, on messages built by hand.
#include "service/dns_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service/dns_query_testing.hpp"

namespace tvx::service {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::query_for;

// Takes a copy, so the caller's query stays as it was.
Bytes response_to(Bytes q) {
  q[2] |= 0x80;
  return q;
}

TEST(DnsMessageTest, AReplyMatchesItsQueryByIdAndQuestion) {
  const Bytes query = query_for("WwW.Example.com", 0x0102);
  struct Case {
    const char* what;
    Bytes reply;
    bool answers;
  };
  Bytes other_type = response_to(query);
  // The message ends in two bytes of type and two of class, so this is the type's low byte.
  other_type[other_type.size() - 3] = 28;  // AAAA
  Bytes header_only(query.begin(), query.begin() + 12);
  header_only[5] = 0;
  // Its question count is still 1, but 12 bytes cannot hold a question, so question_end gives
  // nothing for it.
  Bytes header_claiming_a_question(query.begin(), query.begin() + 12);
  const std::vector<Case> cases = {
      {"the same question", response_to(query), true},
      {"the name in other letters' case", response_to(query_for("www.EXAMPLE.COM", 0x0102)), true},
      {"another id", response_to(query_for("WwW.Example.com", 0x0103)), false},
      {"another name", response_to(query_for("www.example.org", 0x0102)), false},
      {"a longer name", response_to(query_for("a.www.example.com", 0x0102)), false},
      {"another type", other_type, false},
      {"no question at all", header_only, true},
      {"a question count without the question", header_claiming_a_question, false},
      {"shorter than a header", Bytes(query.begin(), query.begin() + 11), false},
  };
  for (const auto& c : cases) EXPECT_EQ(answers_query(query, c.reply), c.answers) << c.what;
  // A query without a question that parses is matched by its id alone.
  Bytes odd = query;
  // question_end refuses any length byte above 63, so the reply's intact question is not compared.
  odd[12] = 0xC0;  // a compression pointer
  EXPECT_TRUE(answers_query(odd, response_to(query)));
}

TEST(DnsMessageTest, UdpAnswerLimitIsTheClientsEdnsSizeWithinBounds) {
  auto with_opt = [](Bytes q, std::uint16_t size, bool answer_record_first) {
    if (answer_record_first) {  // a record before the additional section, its name compressed
      q[7] = 1;
      // The pointer leads to offset 12, the question's name. Ten fixed bytes and four of data
      // follow, 16 in all, which skip_record must step over exactly to reach the OPT record.
      q.insert(q.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 192, 0, 2, 1});
    }
    q[11] = 1;
    // Root name, type 41, the size in the class field, then a zero TTL and no data: 11 bytes. 1232
    // is written as 4, 208.
    q.insert(q.end(), {0, 0, 41, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 0, 0, 0, 0, 0, 0});
    return q;
  };
  const Bytes plain = query_for("example.com");
  EXPECT_EQ(udp_answer_limit(plain), 512u);
  EXPECT_EQ(udp_answer_limit(with_opt(plain, 1232, false)), 1232u);
  EXPECT_EQ(udp_answer_limit(with_opt(plain, 1232, true)), 1232u);
  EXPECT_EQ(udp_answer_limit(with_opt(plain, 100, false)), 512u);
  EXPECT_EQ(udp_answer_limit(with_opt(plain, 65535, false)), 4096u);
  Bytes cut = with_opt(plain, 1232, false);
  // Three of the 11 bytes remain, the root name and the type, so skip_record fails before the size
  // is read.
  cut.erase(cut.end() - 8, cut.end());  // the record runs out
  EXPECT_EQ(udp_answer_limit(cut), 512u);
  EXPECT_EQ(udp_answer_limit(Bytes{0, 0, 0, 0, 0}), 512u);  // shorter than a header
}

TEST(DnsMessageTest, ATruncatedReplyIsTheHeaderAndTheQuestion) {
  const Bytes query = query_for("example.com");
  Bytes reply = response_to(query);
  reply[3] = 0x80;
  // Claims three answers, so that the zero counts below show that truncation cleared them.
  reply[7] = 3;
  reply.insert(reply.end(), 100, 0xCD);
  // The vector keeps its size; only the returned length, here 29, marks where the truncated reply
  // ends.
  const std::size_t cut = truncate_reply(reply);
  ASSERT_EQ(cut, query.size());
  // 0x01 from the query, 0x80 for the response and 0x02 for truncation.
  EXPECT_EQ(reply[2], 0x83);
  EXPECT_EQ(reply[3], 0x80);
  EXPECT_EQ(Bytes(reply.begin() + 4, reply.begin() + 12), Bytes({0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(std::equal(query.begin() + 12, query.end(), reply.begin() + 12));

  // Exactly a header, the shortest reply truncate_reply can take.
  Bytes no_question(query.begin(), query.begin() + 12);
  no_question[5] = 0;
  EXPECT_EQ(truncate_reply(no_question), 12u);
  EXPECT_EQ(no_question[2] & 0x02, 0x02);
}

TEST(DnsMessageTest, OnlyTheResponseFlagMakesAResponse) {
  Bytes q = query_for("example.com");
  EXPECT_FALSE(is_response(q));
  q[2] = 0x80;
  EXPECT_TRUE(is_response(q));
  // Every bit but the top one, so no other flag in this byte may count as the response flag.
  q[2] = 0x7F;
  EXPECT_FALSE(is_response(q));
  // Two bytes end before the flags byte at index 2, so the size check has to come first.
  EXPECT_FALSE(is_response(Bytes{0x80, 0x80}));
}

}  // namespace
}  // namespace tvx::service
