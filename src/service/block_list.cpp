/*
 * Parses the built-in text into a set of names once and tests DNS queries against it. Both public
 * checks go through listed_question_end, which rebuilds the question's name in lower case and
 * looks up that name, then its parents. A hit raises the caller's counter and becomes an NXDOMAIN
 * answer, in a shortened copy or in the query's own buffer; a miss changes neither message nor
 * counter. The set is constant once built, so threads share it without a lock.
 */
#include "service/block_list.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "base/text.hpp"

namespace tvx::service {

// A subdomain whose parent is also listed changes no result, since the lookup climbs to the
// parent. The unit test pins the number of lines, the headings and the size of each group, so an
// edit here needs one there.
const std::string_view BLOCK_LIST = R"list(# Tunvexor - domains blocked by "Block ads, trackers and dangerous sites".
# One domain per line; its subdomains are blocked too. Hosts-file lines also work.
# Only ad / tracking / malicious services: never a site's own domain.

# --- Google ad network
doubleclick.net
googlesyndication.com
googleadservices.com
google-analytics.com
googletagmanager.com
googletagservices.com
adservice.google.com
pagead2.googlesyndication.com
2mdn.net
admob.com
app-measurement.com
googleoptimize.com
stats.g.doubleclick.net

# --- Amazon, Microsoft, Yahoo, Twitter/X, LinkedIn, Facebook ads
amazon-adsystem.com
aax.amazon-adsystem.com
assoc-amazon.com
bat.bing.com
ads.yahoo.com
analytics.yahoo.com
advertising.com
ads-twitter.com
static.ads-twitter.com
analytics.twitter.com
ads.linkedin.com
px.ads.linkedin.com
connect.facebook.net
an.facebook.com

# --- Ad exchanges and header bidding
adnxs.com
ib.adnxs.com
rubiconproject.com
fastlane.rubiconproject.com
pubmatic.com
ads.pubmatic.com
openx.net
casalemedia.com
criteo.com
criteo.net
static.criteo.net
taboola.com
cdn.taboola.com
outbrain.com
adsrvr.org
match.adsrvr.org
smartadserver.com
indexww.com
sovrn.com
lijit.com
33across.com
sharethrough.com
triplelift.com
3lift.com
yieldmo.com
teads.tv
media.net
contextweb.com
spotxchange.com
spotx.tv
springserve.com
bidswitch.net
adform.net
serving-sys.com
mathtag.com
adroll.com
gumgum.com
districtm.io
improvedigital.com
360yield.com
yieldlab.net
stickyadstv.com
smaato.net
revcontent.com
mgid.com
adtechus.com
emxdgt.com
lkqd.net
undertone.com
kargo.com
conversantmedia.com
adition.com
adkernel.com
onetag-sys.com
rhythmone.com
admixer.net
richaudience.com
connatix.com
primis.tech
pubnative.net
adsafeprotected.com
doubleverify.com
moatads.com
freewheel.tv
innovid.com
tremorhub.com
e-planning.net
justpremium.com
seedtag.com
adagio.io
nextmillmedia.com
sonobi.com

# --- Data brokers and audience tracking
scorecardresearch.com
sb.scorecardresearch.com
quantserve.com
quantcount.com
bluekai.com
tags.bluekai.com
krxd.net
demdex.net
exelator.com
crwdcntrl.net
agkn.com
rlcdn.com
tapad.com
liadm.com
eyeota.net
omtrdc.net
everesttech.net
addthis.com
comscore.com
adsymptotic.com

# --- Session recording and heat maps
hotjar.com
static.hotjar.com
clarity.ms
mouseflow.com
fullstory.com
luckyorange.com
crazyegg.com

# --- In-app ads
applovin.com
applvn.com
unityads.unity3d.com
ironsrc.com
supersonicads.com
vungle.com
chartboost.com
inmobi.com
startappservice.com
adcolony.com
tapjoy.com
mopub.com
fyber.com

# --- Russian ad networks and counters
an.yandex.ru
mc.yandex.ru
adfox.ru
yandexadexchange.net
top-fwz1.mail.ru
ad.mail.ru
adriver.ru
begun.ru
tns-counter.ru
liveinternet.ru
counter.yadro.ru
mediametrics.ru
directadvert.ru
marketgid.com
relap.io
adhigh.net

# --- Known malware / scam / cryptojacking hosts
coinhive.com
coin-hive.com
authedmine.com
crypto-loot.com
jsecoin.com
cryptoloot.pro
minero.cc
webminepool.com
coinimp.com
)list";

namespace {

bool is_ip_address(std::string_view word) {
  std::string text(word);  // inet_pton wants a terminated string
  // Sized for an IPv6 address; an IPv4 one fills only 4 of the 16 bytes.
  unsigned char buf[16];
  // glibc's inet_pton takes exactly the dotted quad (no leading zeros) and the standard IPv6 text
  // form with '::' and a dotted tail, without brackets or a zone.
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::optional<std::string> name_of_line(std::string_view line) {
  // The comment is cut before the split, so a line that is all comment has no words and yields
  // nothing.
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  auto words = text::split_white_space(text::trim(line));
  if (words.empty()) return std::nullopt;
  std::string_view word = words[0];
  if (is_ip_address(word)) {
    if (words.size() < 2) return std::nullopt;
    word = words[1];
  }
  while (!word.empty() && word.back() == '.') word.remove_suffix(1);
  std::string name = text::to_lower_ascii(word);
  // The lookup climbs to the last label, so a dotless entry such as "net" would block everything
  // below it.
  if (name.find('.') == std::string::npos || name == "localhost.localdomain") return std::nullopt;
  return name;
}

}  // namespace

BlockSet parse_block_list(std::string_view text) {
  BlockSet set;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the last line would be read forever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto name = name_of_line(line)) set.insert(std::move(*name));
  }
  return set;
}

const BlockSet& BLOCK_SET() {
  static const BlockSet set = parse_block_list(BLOCK_LIST);
  return set;
}

namespace {

// The end of the question of a query whose single question names a listed domain or a name
// below it; nothing otherwise. The name is assembled in a buffer kept per thread, so a steady
// stream of queries allocates nothing (a label with non-ASCII bytes takes the lossy decoder).
std::optional<std::size_t> listed_question_end(std::span<const std::uint8_t> query) {
  const std::size_t n = query.size();
  // The shortest question is 17 bytes: 12 of header, 1 for the root name, 2 for the type and 2 for
  // the class. Bytes 4 and 5 hold the question count, high byte first, and must make exactly 1.
  if (n < 17 || query[4] != 0 || query[5] != 1) return std::nullopt;

  thread_local std::string name;
  name.clear();
  std::size_t p = 12;
  for (;;) {
    const std::uint8_t b = query[p];
    if (b == 0) break;
    if (b > 63) return std::nullopt;  // compression pointer or another label type: never followed
    // At least one byte must follow the label, which keeps query[p] in range on the next round;
    // the first read, at 12, is covered by the minimum of 17.
    if (p + 1 + b >= n) return std::nullopt;
    if (p != 12) name += '.';
    const std::string_view label(reinterpret_cast<const char*>(query.data() + p + 1), b);
    const std::size_t from = name.size();
    if (std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      name += label;
    } else {
      name += text::utf8_lossy(label);
    }
    // Only the label just added is folded, and only its ASCII letters, as to_lower_ascii does for
    // the list. The set compares exactly, so both sides must fold alike.
    for (std::size_t i = from; i < name.size(); ++i) {
      if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
    }
    p += 1 + b;
  }
  // p stands on the name's zero byte, which is followed by type and class. For doubleclick.net p
  // is 12 + 12 + 4 = 28, so the question ends at 33.
  if (p + 5 > n) return std::nullopt;

  const BlockSet& set = BLOCK_SET();
  std::string_view rest = name;
  // Tries the whole name, then drops one leading label at a time: ad.doubleclick.net misses,
  // doubleclick.net hits. Cutting only at dots keeps notdoubleclick.net from matching.
  for (;;) {
    if (set.find(rest) != set.end()) return p + 5;
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(dot + 1);
  }
}

// The header of the NXDOMAIN answer over the first 12 bytes of the query's copy.
void make_nxdomain_header(std::uint8_t* answer, std::uint8_t flags) {
  // The mask 0x79 keeps the opcode (0x78) and RD (0x01) and clears AA and TC; 0x80 marks a
  // response. Flags of 0x7F become 0xF9.
  answer[2] = static_cast<std::uint8_t>((flags & 0x79) | 0x80);
  // RA (0x80) with response code 3, NXDOMAIN; the query's own bits in this byte are dropped.
  answer[3] = 0x83;
  for (std::size_t i = 6; i < 12; ++i) answer[i] = 0;  // counts 1, 0, 0, 0 (bytes 4-5 already 0 1)
}

}  // namespace

std::optional<DnsMessage> check_blocked(std::span<const std::uint8_t> query, std::atomic<std::uint64_t>& counter) {
  auto end = listed_question_end(query);
  if (!end) return std::nullopt;
  counter.fetch_add(1, std::memory_order_relaxed);
  // Cutting at the question's end drops trailing records such as EDNS, in step with the zeroed
  // counts. The id and the question stay as sent, so the asker can match the answer.
  DnsMessage answer(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(*end));
  make_nxdomain_header(answer.data(), query[2]);
  return answer;
}

std::optional<std::size_t> check_blocked_in_place(std::span<std::uint8_t> message, std::atomic<std::uint64_t>& counter) {
  auto end = listed_question_end(message);
  if (!end) return std::nullopt;
  counter.fetch_add(1, std::memory_order_relaxed);
  // The flag byte is passed by value, so it is read before the header is overwritten. Nothing is
  // written until the name has been found in the list.
  make_nxdomain_header(message.data(), message[2]);
  // The buffer keeps its old length and tail, so the caller must send only this many bytes.
  return end;
}

}  // namespace tvx::service
