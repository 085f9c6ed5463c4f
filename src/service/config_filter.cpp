/*
 * Rebuilds a client's configuration from the parts it recognizes instead of editing the text.
 * sanitize_config walks the lines once, sends plain lines and those of connection blocks through
 * filter_config_line, and copies the listed inline blocks almost verbatim. Unlisted material is
 * dropped silently; a '<' inside a copied block or the lack of a server refuses the whole
 * configuration.
 */
#include "service/config_filter.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.hpp"

namespace tvx::service {
namespace {

// The size must match the number of names: a spare entry would be an empty name, which a line of
// just "--" would match once its dashes are stripped. The order does not affect the filter, but
// the test compares it.
constexpr std::array<std::string_view, 54> ALLOWED_DIRECTIVES = {
    "client", "dev", "dev-type", "proto", "remote", "port", "rport", "nobind", "persist-key", "persist-tun",
    "resolv-retry", "remote-random", "cipher", "data-ciphers", "data-ciphers-fallback", "ncp-ciphers", "auth",
    "comp-lzo", "compress", "allow-compression", "tun-mtu", "link-mtu", "mssfix", "fragment", "key-direction",
    "ns-cert-type", "remote-cert-tls", "remote-cert-ku", "remote-cert-eku", "verify-x509-name", "tls-client",
    "tls-version-min", "tls-cipher", "tls-ciphersuites", "server-poll-timeout", "connect-retry",
    "connect-retry-max", "connect-timeout", "keepalive", "ping", "ping-restart", "reneg-sec", "float",
    "explicit-exit-notify", "sndbuf", "rcvbuf", "verb", "mute", "redirect-gateway", "dhcp-option", "topology",
    "pull", "auth-nocache", "block-outside-dns"};

constexpr std::array<std::string_view, 7> KEPT_BLOCKS = {"ca",        "cert",         "key",        "tls-auth",
                                                         "tls-crypt", "tls-crypt-v2", "extra-certs"};

// Quotes, backslash, '#', ';' and '<' are not in the set, so the arguments of a rebuilt line carry
// no quoting, comment or tag.
bool is_argument_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(".:-_+/=,@").find(c) != std::string_view::npos;
}

bool is_plain_argument(std::string_view arg) {
  return std::all_of(arg.begin(), arg.end(), is_argument_char) && arg.find("..") == std::string_view::npos &&
         !arg.starts_with('/');
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The views point into the text, which must outlive them. Text that ends in a line feed yields a
// last empty line, and a carriage return stays on its line for the caller to trim.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    auto lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) return lines;
    start = lf + 1;
  }
}

// Appends a kept line and counts it as a server when it names one.
void keep(std::string& out, const std::string& line, int& servers) {
  out += line;
  out += '\n';
  // The blank matters: "remote-random" names no server, and neither does a bare "remote", though
  // both lines are kept.
  if (line.starts_with("remote ")) ++servers;
}

}  // namespace

std::optional<std::string> filter_config_line(std::string_view line) {
  auto tokens = text::split_white_space(line);
  if (tokens.empty()) return std::nullopt;
  std::string_view directive = tokens.front();
  while (directive.starts_with("--")) directive.remove_prefix(2);
  if (!listed(ALLOWED_DIRECTIVES, directive)) return std::nullopt;
  std::string kept(directive);
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    // One bad argument drops the whole line, since the line without it could mean something else.
    if (!is_plain_argument(tokens[i])) return std::nullopt;
    kept += ' ';
    kept += tokens[i];
  }
  if (kept.size() > MAX_KEPT_LINE) return std::nullopt;
  return kept;
}

std::span<const std::string_view> allowed_directives() { return ALLOWED_DIRECTIVES; }
std::span<const std::string_view> kept_blocks() { return KEPT_BLOCKS; }

std::expected<std::string, std::string> sanitize_config(std::string_view text) {
  auto lines = split_lines(text);
  std::string out;
  int servers = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto line = text::trim(lines[i]);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;

    bool tag_line = line.size() >= 2 && line.starts_with('<') && line.ends_with('>');
    if (!tag_line) {
      if (auto kept = filter_config_line(line)) keep(out, *kept, servers);
      continue;
    }
    auto tag = line.substr(1, line.size() - 2);
    if (tag.starts_with('/')) continue;  // a closing tag out of place

    std::string closing = "</" + std::string(tag) + ">";
    // The loop below stops on the closing line, which the outer loop's increment then skips.
    // Without a closing line the block takes the rest of the text.
    std::vector<std::string_view> block;
    while (++i < lines.size() && text::trim(lines[i]) != closing) block.push_back(text::trim_end(lines[i]));

    if (listed(KEPT_BLOCKS, tag)) {
      for (auto b : block) {
        if (b.find('<') != std::string_view::npos) return std::unexpected("bad <" + std::string(tag) + "> block");
      }
      out += line;
      out += '\n';
      for (std::size_t k = 0; k < block.size(); ++k) {
        // Line feeds go between the lines and one more follows the last, so an empty block comes
        // out with one blank line, which a second pass reproduces.
        if (k) out += '\n';
        out += block[k];
      }
      out += '\n' + closing + '\n';
    } else if (tag == "connection") {
      out += "<connection>\n";
      for (auto b : block) {
        // A tag line nested in here is no listed directive, so it is dropped like any other
        // unlisted line.
        if (auto kept = filter_config_line(text::trim(b))) keep(out, *kept, servers);
      }
      out += "</connection>\n";
    }
    // Any other block is dropped with its lines.
  }
  if (servers == 0) return std::unexpected(std::string("config has no server address"));
  return out;
}

}  // namespace tvx::service
