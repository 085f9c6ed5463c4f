#include "protocol/manifest.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/text.hpp"

namespace tvx::protocol {
namespace {

using json::OrderedJson;

std::string wrong(std::string_view key, std::string_view expected, const OrderedJson& v) {
  return "manifest: \"" + std::string(key) + "\": expected " + std::string(expected) + ", found " +
         std::string(json::kind_name(v));
}

// The pieces of a version: white space trimmed, every leading "v" dropped, split at ".".
std::vector<std::uint64_t> version_numbers(std::string_view version) {
  version = text::trim(version);
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  std::vector<std::uint64_t> numbers;
  for (;;) {
    auto dot = version.find('.');
    std::string_view piece = version.substr(0, dot);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (piece.empty() || ec != std::errc{} || end != piece.data() + piece.size()) n = 0;
    numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return numbers;
}

}  // namespace

std::expected<Manifest, std::string> read_manifest(const OrderedJson& value) {
  auto fields = json::record_fields(value, {"version", "size", "sha256", "signature", "notes"});
  if (!fields) return std::unexpected("manifest: " + fields.error());
  const auto& f = *fields;
  Manifest m;
  auto text_field = [&](std::size_t i, std::string_view key, std::string& out) -> std::expected<void, std::string> {
    if (!f[i]) return std::unexpected("manifest: missing \"" + std::string(key) + "\"");
    auto s = json::as_string(*f[i]);
    if (!s) return std::unexpected(wrong(key, "a string", *f[i]));
    out = std::move(*s);
    return {};
  };
  if (auto ok = text_field(0, "version", m.version); !ok) return std::unexpected(ok.error());
  if (!f[1]) return std::unexpected("manifest: missing \"size\"");
  auto size = json::as_u64(*f[1]);
  if (!size) return std::unexpected(wrong("size", "an unsigned 64-bit integer", *f[1]));
  m.size = *size;
  if (auto ok = text_field(2, "sha256", m.sha256); !ok) return std::unexpected(ok.error());
  if (auto ok = text_field(3, "signature", m.signature); !ok) return std::unexpected(ok.error());
  if (f[4]) m.notes = *f[4];
  return m;
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  std::vector<std::string> repeats;
  auto value = json::read_strict(text, {.top_level_repeats = &repeats});
  if (!value) return std::unexpected(value.error());
  for (std::string_view key : {"version", "size", "sha256", "signature", "notes"}) {
    if (std::find(repeats.begin(), repeats.end(), key) != repeats.end()) {
      return std::unexpected("manifest: \"" + std::string(key) + "\" occurs twice");
    }
  }
  return read_manifest(*value);
}

std::expected<Manifest, std::string> fetch_manifest(const http::Client& client, std::string_view base) {
  http::Request request;
  request.url = std::string(base) + "/v1/update/" + std::string(PLATFORM_NAME);
  request.timeout = MANIFEST_TIMEOUT;
  int status = 0;
  std::string body;
  bool too_large = false;
  auto out = client.stream(
      request,
      [&](const http::Head& head) {
        status = head.status;
        return status >= 200 && status <= 299;
      },
      [&](std::string_view piece) {
        if (piece.size() > MANIFEST_MAX_BYTES - body.size()) return !(too_large = true);
        body.append(piece);
        return true;
      });
  if (!out) return std::unexpected(out.error().text());
  if (status < 200 || status > 299) return std::unexpected("update manifest: HTTP " + http::status_text(status));
  if (out->body_error) return std::unexpected(*out->body_error);
  if (too_large) return std::unexpected("update manifest: answer larger than " + std::to_string(MANIFEST_MAX_BYTES) + " bytes");
  return parse_manifest(body);
}

bool is_newer_version(std::string_view candidate, std::string_view running) {
  auto a = version_numbers(candidate);
  auto b = version_numbers(running);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    std::uint64_t x = i < a.size() ? a[i] : 0;
    std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace tvx::protocol
