/*
 * Pins the configuration filter from single lines up to a whole client file. Tables cover
 * filter_config_line and sanitize_config case by case, and literal copies of the two lists guard
 * against silent changes to them. Another test works at the exact length limit. Expected outputs
 * are compared byte for byte, so line ends and blank lines count as well.
 */
#include "service/config_filter.hpp"

#include <gtest/gtest.h>

namespace tvx::service {
namespace {

TEST(FilterConfigLine, Table) {
  struct Case {
    std::string_view line;
    std::optional<std::string> kept;
  };
  // An empty optional means that the whole line is dropped. Kept lines show the rebuilt form:
  // leading pairs of dashes gone and each run of white space turned into one blank. Three dashes
  // leave "-remote" after one pair is stripped, and that is not on the list.
  const Case cases[] = {
      {"--remote  vpn.example.net \t 1194", "remote vpn.example.net 1194"},
      {"----remote a.example 1194", "remote a.example 1194"},  // both leading pairs go
      {"---remote a.example", std::nullopt},
      {"remote a.example 1194 # main", std::nullopt},  // a comment token
      {"remote \"a.example\" 1194", std::nullopt},     // a quoted argument
      {"verb ../3", std::nullopt},
      {"verb /3", std::nullopt},
      {"verb 3", "verb 3"},
      {"auth SHA256", "auth SHA256"},
      {"auth-user-pass", std::nullopt},
      {"route 10.0.0.0 255.0.0.0", std::nullopt},
      {"up /bin/sh", std::nullopt},
      {"script-security 2", std::nullopt},
      {"Remote a.example", std::nullopt},  // directives are exact
      {"dhcp-option DNS 10.8.0.1", "dhcp-option DNS 10.8.0.1"},
      {"verify-x509-name CN=server,O=x@y name", "verify-x509-name CN=server,O=x@y name"},
      {"remote\u00a0a.example\u30001194", "remote a.example 1194"},  // Unicode white space separates
      {"dev tun0;ls", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_config_line(c.line), c.kept) << c.line;
}

// Pinned: a directive or block added to or lost from the filter fails here.
TEST(FilterConfigLine, TheAllowListAndTheKeptBlocks) {
  // Written out again instead of read from the filter, so that a change on one side alone is
  // noticed. Whoever changes the filter's list changes this one too, in the same order.
  const std::vector<std::string_view> directives = {
      "client", "dev", "dev-type", "proto", "remote", "port", "rport", "nobind", "persist-key", "persist-tun",
      "resolv-retry", "remote-random", "cipher", "data-ciphers", "data-ciphers-fallback", "ncp-ciphers", "auth",
      "comp-lzo", "compress", "allow-compression", "tun-mtu", "link-mtu", "mssfix", "fragment", "key-direction",
      "ns-cert-type", "remote-cert-tls", "remote-cert-ku", "remote-cert-eku", "verify-x509-name", "tls-client",
      "tls-version-min", "tls-cipher", "tls-ciphersuites", "server-poll-timeout", "connect-retry",
      "connect-retry-max", "connect-timeout", "keepalive", "ping", "ping-restart", "reneg-sec", "float",
      "explicit-exit-notify", "sndbuf", "rcvbuf", "verb", "mute", "redirect-gateway", "dhcp-option", "topology",
      "pull", "auth-nocache", "block-outside-dns"};
  const std::vector<std::string_view> blocks = {"ca",        "cert",         "key",        "tls-auth",
                                                "tls-crypt", "tls-crypt-v2", "extra-certs"};
  ASSERT_EQ(directives.size(), 54u);
  ASSERT_EQ(blocks.size(), 7u);
  // The spans are copied into vectors because std::span has no equality operator. The comparison
  // covers order as well as content.
  EXPECT_EQ(std::vector<std::string_view>(allowed_directives().begin(), allowed_directives().end()), directives);
  EXPECT_EQ(std::vector<std::string_view>(kept_blocks().begin(), kept_blocks().end()), blocks);
  // Each directive passes with an argument and without one: the filter checks the form of
  // arguments, not whether the directive takes them.
  for (auto d : directives) {
    EXPECT_EQ(filter_config_line(std::string(d) + " x1"), std::string(d) + " x1");
    EXPECT_EQ(filter_config_line("--" + std::string(d)), std::string(d));
  }
  for (auto b : blocks) {
    // This input already has the form the filter writes, with trimmed lines and a line feed after
    // each, so the output must equal it exactly.
    std::string config = "remote a.example 1194\n<" + std::string(b) + ">\nAAAA\n</" + std::string(b) + ">\n";
    EXPECT_EQ(sanitize_config(config), config) << b;
  }
  // The leading remote line gives each configuration a server, so a result is expected and only
  // the block's content is in question. The connection tags themselves survive, but "AAAA" is no
  // directive; the other blocks go entirely, including the one with an empty name, written as "<>"
  // and "</>".
  for (auto b : {"connection", "ca2", "auth-user-pass", "http-proxy-user-pass", ""}) {
    std::string config = "remote a.example 1194\n<" + std::string(b) + ">\nAAAA\n</" + std::string(b) + ">\n";
    auto kept = sanitize_config(config);
    ASSERT_TRUE(kept) << b;
    EXPECT_EQ(kept->find("AAAA"), std::string::npos) << b;
  }
}

// The engine (2.6) cuts a line inside a connection block after 257 bytes and reads the rest as a
// directive: a long remote line once carried a proxy directive that sent the login to a local
// listener (tests/config_smuggling_test.cpp shows it with the real engine).
std::string smuggling_line() {
  // The head has 7 bytes and the tail 6, so 244 letters bring the first part to 257 bytes, and
  // "http-proxy" begins right after it. The whole line has 297 bytes.
  const std::string head = "remote ";
  const std::string tail = " 1194 ";
  return head + std::string(257 - head.size() - tail.size(), 'a') + tail + "http-proxy 127.0.0.1 8080 auth.txt basic";
}

TEST(FilterConfigLine, LinesTheEngineWouldSplitAreDropped) {
  const std::string smuggled = smuggling_line();
  // The directive is listed and its arguments are all plain, so the length check alone drops this
  // line.
  EXPECT_EQ(filter_config_line(smuggled), std::nullopt);
  // The server outside the block keeps the configuration valid, which shows that the block's tags
  // stay although its one line is gone.
  auto filtered = sanitize_config("remote b.example 1194\n<connection>\n" + smuggled + "\n</connection>\n");
  ASSERT_TRUE(filtered);
  EXPECT_EQ(*filtered, "remote b.example 1194\n<connection>\n</connection>\n");
  // The same line outside a block is dropped too, and a dropped remote line does not count as a
  // server.
  EXPECT_EQ(sanitize_config(smuggled + "\n"), std::unexpected(std::string("config has no server address")));

  // "verb " takes 5 bytes and the digits 250, which makes 255, the longest line kept. One digit
  // more makes 256 and the line is dropped.
  const std::string longest = "verb " + std::string(MAX_KEPT_LINE - 5, '3');
  EXPECT_EQ(filter_config_line(longest), longest);  // 255 bytes: the engine reads it whole
  EXPECT_EQ(filter_config_line(longest + "3"), std::nullopt);
}

TEST(SanitizeConfig, Table) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::expected<std::string, std::string> result;
  };
  // Several cases rest on the server count. An unclosed block swallows the remote line after it,
  // and a remote line with a comment is dropped, so both end in the refusal. A server inside a
  // connection block counts, but one inside an unknown block vanishes with it.
  const Case cases[] = {
      {"one server among remote-random", "remote a.example 1194\r\nremote-random\n", "remote a.example 1194\nremote-random\n"},
      {"comments, blanks and dropped lines", "# c\n; c\n\n  client  \nroute 1.2.3.0 255.255.255.0\nremote a 1\n",
       "client\nremote a 1\n"},
      {"empty", "", std::unexpected("config has no server address")},
      {"only dropped servers", "remote a 1 # x\n", std::unexpected("config has no server address")},
      {"unclosed ca takes the rest", "<ca>\nAAA\nremote a 1\n", std::unexpected("config has no server address")},
      {"ca block with <", "remote a 1\n<ca>\nAB<C\n</ca>\n", std::unexpected("bad <ca> block")},
      {"empty key block", "remote a 1\n<key>\n</key>\n", "remote a 1\n<key>\n\n</key>\n"},
      {"cert keeps leading blanks, loses trailing", "remote a 1\n  <cert>  \n  AB  \nCD\t\n </cert> \n",
       "remote a 1\n<cert>\n  AB\nCD\n</cert>\n"},
      {"closing tag out of place, unknown block", "</ca>\n<plugin>\nremote evil 1\n</plugin>\nremote a 1\n",
       "remote a 1\n"},
      {"empty tag block dropped", "<>\nremote evil 1\n</>\nremote a 1\n", "remote a 1\n"},
      {"connection block filtered, counts its server",
       "<connection>\n  remote b.example 443 tcp  \nup /bin/evil\n</connection>\n",
       "<connection>\nremote b.example 443 tcp\n</connection>\n"},
  };
  // The whole result is compared, so a refusal must also carry the exact message.
  for (const auto& c : cases) EXPECT_EQ(sanitize_config(c.input), c.result) << c.name;
}

TEST(SanitizeConfig, RealisticConfiguration) {
  // Three lines must go: auth-user-pass, script-security and up. The first two are well formed but
  // unlisted; the third is also quoted.
  const std::string_view input = R"(client
dev tun
proto udp
remote 203.0.113.7 1194
resolv-retry infinite
nobind
persist-key
persist-tun
remote-cert-tls server
auth-user-pass
data-ciphers AES-256-GCM:CHACHA20-POLY1305
auth SHA256
verb 3
script-security 2
up "/etc/openvpn/update-resolv-conf"
key-direction 1
<ca>
-----BEGIN CERTIFICATE-----
MIIBszCCAVmgAwIBAgIU
-----END CERTIFICATE-----
</ca>
<tls-auth>
-----BEGIN OpenVPN Static key V1-----
00112233
-----END OpenVPN Static key V1-----
</tls-auth>
)";
  // The block lines hold blanks and run to several words, yet they stay as they are, because the
  // directive filter is not applied inside these blocks.
  const std::string expected = R"(client
dev tun
proto udp
remote 203.0.113.7 1194
resolv-retry infinite
nobind
persist-key
persist-tun
remote-cert-tls server
data-ciphers AES-256-GCM:CHACHA20-POLY1305
auth SHA256
verb 3
key-direction 1
<ca>
-----BEGIN CERTIFICATE-----
MIIBszCCAVmgAwIBAgIU
-----END CERTIFICATE-----
</ca>
<tls-auth>
-----BEGIN OpenVPN Static key V1-----
00112233
-----END OpenVPN Static key V1-----
</tls-auth>
)";
  // The assertion after this prints the refusal message on failure and stops before the missing
  // value is read.
  auto out = sanitize_config(input);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, expected);
  EXPECT_EQ(sanitize_config(*out), out);  // filtering twice changes nothing
}

}  // namespace
}  // namespace tvx::service
