/*
 * Decodes and encodes UTF-8 and builds validation, repair, trimming and splitting on top.
 * `decode_at` is the core: the loops move on by the length it reports, which is at least 1, so
 * they always end. It reports broken bytes as U+FFFD, which is not white space, so such bytes stop
 * a trim and stay inside split pieces. Trimmed and split results are views into the caller's text,
 * which must outlive them. The ASCII helpers work byte by byte and do not decode.
 */
#include "base/text.hpp"

namespace tvx::text {

// `pos` must be below `s.size()`, as the first byte is read without a check. On failure `len`
// covers the lead byte and the continuation bytes accepted so far: a cut F0 9F 98 gives 3, while
// ED A0 gives 1 because A0 is above the bound for ED.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  len = 1;
  if (b0 < 0x80) return b0;

  std::size_t need;
  char32_t cp;
  // A narrower second byte shuts out overlong forms (E0 needs at least A0, F0 at least 90) and
  // values beyond U+10FFFF (F4 allows at most 8F).
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 are left out and end in the last branch, since they could only spell ASCII in two
  // bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return U'\uFFFD';
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return U'\uFFFD';
    unsigned char b = byte(pos + i);
    unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return U'\uFFFD';
    cp = (cp << 6) | (b & 0x3F);
    // Raised only once the byte is accepted, so after a failure the caller resumes at the
    // offending byte: in C3 followed by `b`, the `b` survives.
    len = i + 1;
  }
  return cp;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t len;
    // The length alone does not settle it, because a broken four-byte sequence can also report 3.
    if (decode_at(bytes, pos, len) == U'\uFFFD') {
      // U+FFFD itself is valid when spelled out as EF BF BD.
      if (!(len == 3 && bytes.substr(pos, 3) == "\xEF\xBF\xBD")) return false;
    }
    pos += len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For U+20AC the three bytes come out as E2, 82 and AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first estimate: one invalid byte grows into a three-byte mark, so the result can be
  // longer than the input.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t len;
    char32_t c = decode_at(bytes, pos, len);
    if (c == U'\uFFFD') {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t len;
    char32_t c = decode_at(s, pos, len);
    if (!is_white_space(c)) break;
    pos += len;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    char32_t c = decode_at(s, start, len);
    // The decoded code point must end exactly at `end`. For a space followed by a stray 80, the
    // step back lands on the space, whose length 1 does not reach the end; without this check the
    // stray byte would be cut off with it.
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> parts;
  // In `start`, `npos` means that no piece is open.
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < s.size()) {
    std::size_t len;
    char32_t c = decode_at(s, pos, len);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) parts.push_back(s.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += len;
  }
  // The last piece has no white space after it to close it.
  if (start != std::string_view::npos) parts.push_back(s.substr(start));
  return parts;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  // Bytes from 80 up are left as they are, so multi-byte characters stay intact.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tvx::text
