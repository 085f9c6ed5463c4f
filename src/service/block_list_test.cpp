/*
 * Checks the list's text, its parser and the query check, using DNS messages built byte by byte.
 * query() lays out a message from raw labels, name_query() splits a dotted name for it, and
 * blocked() runs the check while also watching the counter. The raw labels allow questions that no
 * dotted name could express, such as invalid UTF-8 or a dot inside a label.
 */
#include "service/block_list.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace tvx::service {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A query: header (id 0xBEEF, the given flag byte, question count), then the name's labels as
// given (raw bytes), a zero byte, type A and class IN, then `tail`.
Bytes query(std::vector<std::string> labels, std::uint8_t flags = 0x01, std::uint16_t qdcount = 1, Bytes tail = {}) {
  Bytes q = {0xBE, 0xEF, flags, 0x20, static_cast<std::uint8_t>(qdcount >> 8), static_cast<std::uint8_t>(qdcount), 0, 0, 0, 0, 0, 0};
  for (const auto& l : labels) {
    q.push_back(static_cast<std::uint8_t>(l.size()));
    q.insert(q.end(), l.begin(), l.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  q.insert(q.end(), tail.begin(), tail.end());
  return q;
}

Bytes name_query(std::string_view dotted, std::uint8_t flags = 0x01) {
  std::vector<std::string> labels;
  std::string s(dotted);
  for (std::size_t start = 0; start <= s.size();) {
    auto dot = s.find('.', start);
    // For the last label dot is npos, and substr limits the huge length to what is left of the
    // string.
    labels.push_back(s.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return query(labels, flags);
}

bool blocked(const Bytes& q) {
  std::atomic<std::uint64_t> counter{0};
  auto answer = check_blocked(q, counter);
  // Each call starts a fresh counter, so every case that comes through here also proves that a hit
  // counts once and a miss not at all.
  EXPECT_EQ(counter.load(), answer ? 1u : 0u);
  return answer.has_value();
}

TEST(BlockList, TextHasTheFixedShape) {
  std::vector<std::string_view> lines;
  std::string_view rest = BLOCK_LIST;
  // Has to hold before the loop: with a line feed at the very end, each find below succeeds and nl
  // + 1 cannot wrap.
  ASSERT_TRUE(rest.ends_with('\n'));
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  // Three opening lines, a blank line and a heading for each of 8 groups, and 164 names: 3 + 16 +
  // 164 = 183.
  ASSERT_EQ(lines.size(), 183u);
  EXPECT_EQ(lines[0], "# Tunvexor - domains blocked by \"Block ads, trackers and dangerous sites\".");
  EXPECT_EQ(lines[1], "# One domain per line; its subdomains are blocked too. Hosts-file lines also work.");
  EXPECT_EQ(lines[2], "# Only ad / tracking / malicious services: never a site's own domain.");
  EXPECT_EQ(BLOCK_LIST.find_first_of("\r\t"), std::string_view::npos);

  const std::vector<std::pair<std::string, int>> groups = {
      {"Google ad network", 13},
      {"Amazon, Microsoft, Yahoo, Twitter/X, LinkedIn, Facebook ads", 14},
      {"Ad exchanges and header bidding", 72},
      {"Data brokers and audience tracking", 20},
      {"Session recording and heat maps", 7},
      {"In-app ads", 13},
      {"Russian ad networks and counters", 16},
      {"Known malware / scam / cryptojacking hosts", 9},
  };
  std::vector<std::pair<std::string, int>> seen;
  std::set<std::string> names;
  std::map<int, int> by_labels;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    // A blank line opens a group, and its heading is consumed in the same step by the extra ++i,
    // so whatever else the loop meets must be a name.
    if (lines[i].empty()) {
      ASSERT_TRUE(i + 1 < lines.size() && lines[i + 1].starts_with("# --- ")) << i;
      seen.emplace_back(std::string(lines[i + 1].substr(6)), 0);
      ++i;
      continue;
    }
    std::string_view name = lines[i];
    ASSERT_FALSE(seen.empty());
    ++seen.back().second;
    // insert reports false for a name already seen, so a duplicate fails here even when it sits in
    // another group.
    EXPECT_TRUE(names.insert(std::string(name)).second) << name;
    EXPECT_GE(name.size(), 8u) << name;
    EXPECT_LE(name.size(), 29u) << name;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-."), std::string_view::npos) << name;
    EXPECT_FALSE(name.ends_with('.')) << name;
    ++by_labels[static_cast<int>(std::count(name.begin(), name.end(), '.')) + 1];
  }
  EXPECT_EQ(seen, groups);
  EXPECT_EQ(names.size(), 164u);
  // Counts names by their number of labels; the two with four are stats.g.doubleclick.net and
  // px.ads.linkedin.com.
  EXPECT_EQ(by_labels, (std::map<int, int>{{2, 136}, {3, 26}, {4, 2}}));
  // The names are already lower case and dotted, so parsing must keep every one unchanged.
  EXPECT_EQ(BLOCK_SET(), BlockSet(names.begin(), names.end()));
}

TEST(BlockList, ParseTakesOneNamePerLine) {
  const std::string text =
      "0.0.0.0 Hosts.Example.COM\n"
      "127.0.0.1\n"
      "::1 v6.example.net # comment\n"
      "::ffff:1.2.3.4 tail.example.org\n"
      "TRAIL.Example.org..\n"
      "single\n"
      "localhost.localdomain\n"
      "127.0.0.1 localhost.localdomain\n"
      "kept.example.com # not.this.one\n"
      "#commented.example.com\n"
      "first.example.com second.example.com\n"
      "01.2.3.4 leading-zero.example\n"
      "1.2.3.4 5.6.7.8\n"
      "crlf.example.com\r\n"
      "\u2003em-space.example.com\u00a0\n"
      "   \n"
      "ÄÖ.Example.DE\n"
      "last.example.com";
  const BlockSet want = {"hosts.example.com", "v6.example.net", "tail.example.org", "trail.example.org",
                         "kept.example.com",  "first.example.com", "01.2.3.4", "5.6.7.8",
                         "crlf.example.com",  "em-space.example.com", "ÄÖ.example.de", "last.example.com"};
  EXPECT_EQ(parse_block_list(text), want);
}

TEST(BlockList, CheckBlocksListedNamesAndNamesBelowThem) {
  struct Case {
    const char* name;
    Bytes q;
    bool blocked;
  };
  // These bytes are never valid UTF-8. They spoil only the first label, so the parent
  // doubleclick.net must still be found.
  const std::string bad_utf8 = "\xff\xfe";
  // A count of 256 is sent as the bytes 1, 0, which catches a check that reads only one of them or
  // swaps their order. linkedin.com passes because only names below it are listed.
  const std::vector<Case> cases = {
      {"listed", name_query("doubleclick.net"), true},
      {"one label below", name_query("ad.doubleclick.net"), true},
      {"several below", name_query("a.b.c.doubleclick.net"), true},
      {"three-label entry", name_query("x.ads.linkedin.com"), true},
      {"parent of an entry", name_query("linkedin.com"), false},
      {"look-alike suffix", name_query("notdoubleclick.net"), false},
      {"mixed case", name_query("Ads.DoubleClick.NET"), true},
      {"root name, 17 bytes", query({}), false},
      {"allowed", name_query("example.com"), false},
      {"invalid utf-8 before a listed suffix", query({bad_utf8, "doubleclick", "net"}), true},
      {"dot inside a label", query({"doubleclick.net"}), true},
      {"question count 0", query({"doubleclick", "net"}, 0x01, 0), false},
      {"question count 2", query({"doubleclick", "net"}, 0x01, 2), false},
      {"question count 256", query({"doubleclick", "net"}, 0x01, 256), false},
      {"response flag set", name_query("doubleclick.net", 0x81), true},
  };
  for (const auto& c : cases) EXPECT_EQ(blocked(c.q), c.blocked) << c.name;
}

TEST(BlockList, CheckRefusesMalformedQuestions) {
  Bytes full = name_query("doubleclick.net");
  std::vector<std::pair<const char*, Bytes>> cases;
  // The full query is 33 bytes, so the cuts leave 32 down to 28. All are above the 17-byte
  // minimum, which means the later bounds checks have to refuse them. The fifth cut also removes
  // the name's zero byte.
  for (std::size_t cut = 1; cut <= 5; ++cut) cases.emplace_back("cut after the name", Bytes(full.begin(), full.end() - static_cast<long>(cut)));
  // The 11-byte label starts after offset 16 and ends exactly at the message's 28 bytes, so
  // looking for the next length byte would read past the end.
  Bytes unterminated = {0xBE, 0xEF, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'n', 'e', 't', 11};
  unterminated.insert(unterminated.end(), {'d', 'o', 'u', 'b', 'l', 'e', 'c', 'l', 'i', 'c', 'k'});
  cases.emplace_back("last label reaches the end", unterminated);
  // A listed name at offset 12 of the answer-like tail, pointed at from the question.
  Bytes pointer = {0xBE, 0xEF, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'a', 'd', 0xC0, 12, 0, 1, 0, 1};
  cases.emplace_back("compression pointer", pointer);
  // One byte below the minimum, with a question count of 1, so the length alone decides.
  Bytes sixteen = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  cases.emplace_back("16 bytes", sixteen);
  // 0x40 is 64, one more than the longest label, and the message has the full 17 bytes, so the
  // label check has to refuse it.
  cases.emplace_back("label type 0x40", Bytes{0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0, 1, 0, 1});
  for (const auto& [what, q] : cases) EXPECT_FALSE(blocked(q)) << what << " size " << q.size();
  // The undamaged query is blocked, so the cuts above failed for their missing bytes and not for
  // their name.
  EXPECT_TRUE(blocked(full));
}

TEST(BlockList, AnswerIsTheQuestionWithNxdomain) {
  // An EDNS OPT record: root name, type 41, payload size 4096, then zeros; these 11 bytes must not
  // appear in the answer.
  const Bytes edns = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};
  Bytes q = query({"X", "DoubleClick", "net"}, 0x7f, 1, edns);
  q[11] = 1;  // one additional record
  q[7] = 3;   // a bogus answer count, dropped too
  // Starting at 41 shows that the counter is raised by one and not set to one.
  std::atomic<std::uint64_t> counter{41};
  auto answer = check_blocked(q, counter);
  ASSERT_TRUE(answer);
  EXPECT_EQ(counter.load(), 42u);
  // Taken from the query itself, so the id and the mixed-case "DoubleClick" must come back as
  // sent, although the lookup folds case.
  Bytes want(q.begin(), q.end() - static_cast<long>(edns.size()));
  want[2] = 0xF9;  // opcode and RD kept, AA and TC cleared, QR set
  want[3] = 0x83;
  want[7] = 0;
  want[11] = 0;
  EXPECT_EQ(*answer, want);

  // With no flags set, only the response bit may appear; with no trailing record, the answer is as
  // long as the query.
  Bytes plain = name_query("doubleclick.net", 0x00);
  auto a2 = check_blocked(plain, counter);
  ASSERT_TRUE(a2);
  EXPECT_EQ((*a2)[2], 0x80);
  EXPECT_EQ(a2->size(), plain.size());
  EXPECT_EQ(counter.load(), 43u);
}

}  // namespace
}  // namespace tvx::service
